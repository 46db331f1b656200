// Running a piece of a test in a forked child with other powers than the
// test's own: as another user (what an unprivileged user of the card meets,
// even when the tests run as root, as CI's do), or in a mount namespace of
// its own (to mount a read-only file system). The child hands back a text.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace zelk_testing {

// The user the tests take on when they need someone who is not the owner of
// a file: nobody.
inline constexpr uid_t OTHER_UID = 65534;
inline constexpr gid_t OTHER_GID = 65534;

// `action` run by `uid` (and `gid`): in this process when it is that user
// already, otherwise in a forked child that becomes it, which needs root.
// Nothing when this process can be neither (a test skips then).
std::optional<std::string> as_user(uid_t uid, gid_t gid, const std::function<std::string()>& action);

// `action` in a forked child with a mount namespace of its own, where it may
// mount what it likes without touching the host: needs root; nothing
// otherwise.
std::optional<std::string> in_own_mount_namespace(const std::function<std::string()>& action);

}  // namespace zelk_testing
