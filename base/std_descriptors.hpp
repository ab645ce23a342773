// A process started with its standard input, output or error closed would hand those numbers to
// the first files and sockets it opens, and its writes to standard error would then land in them.
#pragma once

namespace base {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open. Call first in `main`,
// before anything else opens a descriptor.
void open_missing_standard_descriptors() noexcept;

}  // namespace base
