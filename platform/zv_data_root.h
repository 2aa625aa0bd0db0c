// Where the SDK keeps its files: one data root ($ZV_DATA_DIR, else
// $XDG_DATA_HOME, else ~/.local/share, /tmp without a home) with the settings
// file and the Documents folder under it. Read from the environment at every
// call; any thread.
#pragma once

#include <string>

namespace zvacc {

std::string zv_data_root();
// "<data root>/Documents": the user's documents.
std::string zv_documents_directory();
// Makes the folder and its missing parents with mode 0700; true when it
// exists afterwards.
bool zv_make_dirs(const std::string &dir);

}  // namespace zvacc
