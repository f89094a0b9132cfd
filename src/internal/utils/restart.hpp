#pragma once
// Restarting the systemd service that runs the server.
#include <chrono>

namespace utils {

// RestartServerCmd schedules a restart of the "lumo-vpn" service and returns
// at once. About a second later a background task runs
// "systemd-run --scope -- systemctl restart lumo-vpn" (so the restart runs in
// a transient unit of its own and survives this process being stopped);
// only when systemd-run cannot be started at all it falls back to a detached
// "bash -c 'sleep 2 && systemctl restart lumo-vpn'". Failures are only logged.
void RestartServerCmd();

// RestartServiceAfter runs "systemctl restart lumo-vpn" (systemctl found on
// PATH) on a background task once `delay` has passed, and returns at once.
// The outcome is only logged.
void RestartServiceAfter(std::chrono::milliseconds delay);

}  // namespace utils
