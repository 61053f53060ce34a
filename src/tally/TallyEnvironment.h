#pragma once

// What the tally clients take from their surroundings: the I/O threads, the
// clock every timer reads, and the ports and periods of each protocol. The
// defaults are the real ones; tests point the clients at peers on
// 127.0.0.1 and ephemeral ports and drive time with a manual clock.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace talvo {

using namespace std::chrono_literals;

struct AtemTiming {
  Clock::Duration activePeriod = 100ms;  // state machine while active
  Clock::Duration idlePeriod = 5s;       // and while idle (or after a failed send)
  Clock::Duration helloTimeout = 5s;     // hello sent or acknowledged, no answer
  Clock::Duration silenceTimeout = 30s;  // connected, nothing heard
  Clock::Duration pingInterval = 1s;
  Clock::Duration foreignSessionWait = 15s;
};

struct AdamTiming {
  Clock::Duration activePeriod = 250ms;
  Clock::Duration idlePeriod = 5s;
  Clock::Duration replyTimeout = 5s;  // poll sent, no complete reply
  Clock::Duration failedWait = 30s;   // after a failed poll, before reconnecting
};

struct HttpPollTiming {
  Clock::Duration pollPeriod = 250ms;
  // A request that takes longer is abandoned and counts as a transport error.
  Clock::Duration requestTimeout = 10s;
};

struct CloudSwitcherTiming {
  Clock::Duration pollSpacing = 1s;
  Clock::Duration reconnectDelay = 2s;
  // Connecting (TCP, TLS and the WebSocket handshake) may take this long.
  Clock::Duration connectTimeout = 10s;
};

struct TallyEnvironment {
  TallyEnvironment(IoContextPool& pool, Clock& timeSource) : ioPool(pool), clock(timeSource) {}

  IoContextPool& ioPool;
  Clock& clock;

  // Switcher over UDP: the switcher's port, and the local port bound (both
  // 9910 on a real link; 0 binds a free port).
  std::uint16_t atemRemotePort = 9910;
  std::uint16_t atemLocalPort = 9910;
  AtemTiming atemTiming{};

  std::uint16_t modbusPort = 502;
  AdamTiming adamTiming{};

  std::uint16_t vmixPort = 8088;
  std::uint16_t tricasterPort = 5952;
  HttpPollTiming httpTiming{};

  // The local address the switcher client binds and the TSL 3.1 listener
  // listens on (tests: 127.0.0.1).
  std::string localAddress = "0.0.0.0";

  std::uint16_t cloudSwitcherPort = 443;
  // The switcher service's fixed user identifier of this product.
  std::string cloudSwitcherUserID = "XaonnwkoVEJ";
  // A PEM file of extra trusted certificate authorities (services.json
  // "tls.ca_file"); the system's authorities are always trusted too.
  std::string caFile;
  CloudSwitcherTiming cloudTiming{};
};

}  // namespace talvo
