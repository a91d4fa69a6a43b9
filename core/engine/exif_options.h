// libexif's load options that change what a block holds, by their values in its public ABI.

#ifndef VELMORA_CORE_ENGINE_EXIF_OPTIONS_H_
#define VELMORA_CORE_ENGINE_EXIF_OPTIONS_H_

#include <libexif/exif-data.h>

namespace velmora::engine {

// On load and save libexif adds the entries the EXIF standard requires and drops or rewrites the
// ones it breaks; turned off, a block is read and written as the file holds it.
inline constexpr ExifDataOption kExifFixUpEntries = static_cast<ExifDataOption>(1 << 1);

}  // namespace velmora::engine

#endif  // VELMORA_CORE_ENGINE_EXIF_OPTIONS_H_
