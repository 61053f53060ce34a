#pragma once

// The settings window's table views, each ready to be placed in the window:
// the users view (group chooser, users table, add, remove, copy, paste,
// cut, and the user list files in its advanced menu), the channels view, the groups view and the program-feed view
// (feeds table, users beside the 64 feed buttons, feed copy and paste). Every edit goes through the settings tables'
// rules; refusals and questions go to the alerts (window-modal message boxes unless a test hands its own).

#include <QWidget>

#include "app/core/settings/SettingsTablesContext.h"
#include "app/qt/settings/SettingsTableAlerts.h"

namespace talvo {

QWidget* makeUsersTableView(SettingsTablesContext& context, QWidget* parent, SettingsTableAlerts* alerts = nullptr);
QWidget* makeChannelsTableView(SettingsTablesContext& context, QWidget* parent, SettingsTableAlerts* alerts = nullptr);
QWidget* makeGroupsTableView(SettingsTablesContext& context, QWidget* parent, SettingsTableAlerts* alerts = nullptr);
// The users' tally and GPIO numbers, for the tally and GPIO view.
QWidget* makeTallyGPIOUsersTableView(SettingsTablesContext& context, QWidget* parent,
                                     SettingsTableAlerts* alerts = nullptr);
QWidget* makeProgramFeedsView(SettingsTablesContext& context, QWidget* parent, SettingsTableAlerts* alerts = nullptr);

}  // namespace talvo
