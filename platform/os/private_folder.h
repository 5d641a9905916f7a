#pragma once

#include <QString>

namespace tovani::platform {

// Makes `path` a folder only the current user can use: creates it (with
// missing parents) with mode 0700, or checks an existing one, which must be a
// real folder (not a link) owned by the user; group and other permissions are
// then taken away. False with a reason in `error` otherwise.
bool ensurePrivateFolder(const QString& path, QString* error);

// Whether `path` is already such a folder, changing nothing; false with a
// reason in `error` otherwise.
bool isPrivateFolder(const QString& path, QString* error);

} // namespace tovani::platform
