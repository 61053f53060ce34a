/* Preloaded into a server run by the tests that need its OpenSSL sealing
   path on any machine: libsodium is asked whether the processor offers AES
   hardware, and this answer (none) comes first, as it does on a processor
   without it. */

int crypto_aead_aes256gcm_is_available(void);

int crypto_aead_aes256gcm_is_available(void) { return 0; }
