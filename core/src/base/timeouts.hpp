#pragma once
// Every time-out and bounded wait of the system. They sit together because
// some follow from others: the remote command's keepalive from the session's
// time-out, the runtime's shutdown wait from the longest SSH wait.
#include <algorithm>
#include <chrono>
#include <cstddef>

namespace vantorel::timeouts {

// --- SSH connections ----------------------------------------------------------
// SO_RCVTIMEO and SO_SNDTIMEO of every SSH socket.
inline constexpr std::chrono::seconds kSocketReadWrite{30};
// libssh2_session_set_timeout: bounds every blocking libssh2 call.
inline constexpr std::chrono::milliseconds kSshSession{30000};
// A remote command silent this long gets one keepalive, so that a command
// that only prints nothing is told from a link that is gone.
inline constexpr std::chrono::milliseconds kCommandKeepalive = kSshSession / 2;

// --- shells -------------------------------------------------------------------
// The start drain ends after this silence, after kShellDrainMost in all, or
// once kShellDrainMostBytes have come.
inline constexpr std::chrono::milliseconds kShellDrainSilence{500};
inline constexpr std::chrono::seconds kShellDrainMost{2};
inline constexpr std::size_t kShellDrainMostBytes = std::size_t{1} << 20;
// How long releasing a shell waits for the server to confirm the channel close.
inline constexpr std::chrono::milliseconds kShellRelease{1000};

// --- transfers ----------------------------------------------------------------
// A link that stays silent this long ends the transfer (the default of
// TransferTuning::silence_limit).
inline constexpr std::chrono::seconds kTransferSilence{30};

// --- AI providers -------------------------------------------------------------
// The whole exchange, redirects and body included.
inline constexpr std::chrono::seconds kAiChat{120};
inline constexpr std::chrono::seconds kAiModelList{30};

// --- the runtime --------------------------------------------------------------
// A blocking-pool thread without a job leaves after this.
inline constexpr std::chrono::seconds kIdlePoolThread{10};
// Once a frozen link's first call gives up, the rest of its operation fails
// at once, so no SSH job blocks longer than this after the link froze.
inline constexpr std::chrono::milliseconds kLongestSshWait =
    std::max({std::chrono::milliseconds(kSocketReadWrite), kSshSession, std::chrono::milliseconds(kShellDrainMost),
              kShellRelease, std::chrono::milliseconds(kTransferSilence)});
// Time for a job whose wait has ended to hand its result back.
inline constexpr std::chrono::seconds kShutdownMargin{5};
// A Runtime being destroyed waits this long for blocking jobs under way.
inline constexpr std::chrono::milliseconds kRuntimeShutdown = kLongestSshWait + kShutdownMargin;

}  // namespace vantorel::timeouts
