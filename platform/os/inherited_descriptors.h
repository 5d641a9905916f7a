#pragma once

namespace tovani::platform {

// For a child between fork and exec: every descriptor above standard error
// closes at the exec, so the program run gets only its standard streams,
// whatever this process had open without close-on-exec (a launcher's pipe, a
// descriptor a library left behind). They are marked, not closed, so that a
// descriptor the exec itself needs (a program run by descriptor, the pipe
// that reports a failed exec) still works until then. Async-signal-safe.
void closeInheritedDescriptorsAtExec() noexcept;

} // namespace tovani::platform
