// Memory-mapped files of the log writer (the appender's cache file) and
// the file-protection call. A cache file of another size than asked for is
// resized before mapping: mapping past the end of a file would kill the
// process with SIGBUS on the first write there.
#pragma once

#include <boost/iostreams/device/mapped_file.hpp>
#include <string>

#include "assert/__assert.h"

ZV_LW_EXPORT bool OpenMmapFile(const char* path, unsigned int size,
                               boost::iostreams::mapped_file& mmmap_file);
ZV_LW_EXPORT void CloseMmapFile(boost::iostreams::mapped_file& mmmap_file);
ZV_LW_EXPORT bool IsMmapFileOpenSucc(const boost::iostreams::mapped_file& mmmap_file);
// Data protection does not exist on Linux: true when the path exists.
ZV_LW_EXPORT bool setAttrProtectionNone(const char* path);
