#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/CommandOptions.h"
#include "nodes/SettingsCheck.h"
#include "platform/UserDrop.h"
#include "ssh/HostKeys.h"

// A start as root (--user NAME): the SSH host keys are read (or made) in a
// directory of root's, then the process becomes the user for good, before any
// thread, child or caller exists. The settings file is not read as root: it
// is the user's to write, and nothing in it may make root read or create a file.

// Runs the start as root when the options ask for it, and prints the cause
// on standard error when it fails: the exit status then (1), nothing otherwise.
std::optional<int> StartAsRootWhenAsked(const TCommandOptions& Options);

// The user the process became, when it was started as root.
const std::optional<platform::ServiceUser>& RootStartUser();

// The host keys read as root, once: the SSH port takes them; empty for any other start.
std::vector<ssh::THostKey> TakeRootHostKeys();

// --check with --user: the user and the host key directory, as far as this
// user may look (the private keys are only looked at, never read or made).
void CheckRootStart(const TCommandOptions& Options, nodes::TCheckReport& Report);
