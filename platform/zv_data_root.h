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
// True for a name safe as one path component: letters, digits, '.', '-', '_',
// 1 to 255 bytes, not "." or "..".
bool zv_safe_name(const std::string &name);
// "<data root>/app-groups/<id>": the container an app shares with its
// extensions; "" when the id is not a safe name.
std::string zv_app_group_container(const std::string &groupId);
// Makes the folder and its missing parents with mode 0700; true when it
// exists afterwards.
bool zv_make_dirs(const std::string &dir);

}  // namespace zvacc
