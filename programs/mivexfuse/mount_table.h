// What the system says of mounts and of who holds a file open: the mount table of this
// process's namespace, the loop devices, and the open files of processes.
#pragma once

#include <string>
#include <vector>

namespace mivex {

// One line of /proc/self/mountinfo.
struct mount_record {
  int id = -1;
  int parent_id = -1;
  std::string device;       // "MAJ:MIN", the device its files are on
  std::string mount_point;  // absolute, unescaped
  std::string type;         // "fuse.mivexfuse" for this program's mounts
  std::string source;
};

// Empty when the table cannot be read.
std::vector<mount_record> read_mount_table();

// The mount that is seen at `mount_point` (the last one mounted there), or nullptr.
const mount_record* top_mount_at(const std::vector<mount_record>& table,
                                 const std::string& mount_point);

const mount_record* mount_with_id(const std::vector<mount_record>& table, int id);

// The mount that lies over mount `id` at its own mount point, or nullptr.
const mount_record* mount_over(const std::vector<mount_record>& table, int id);

// Who holds `path` open, as far as this process may look: loop devices ("/dev/loop0")
// whose backing file it is, then processes ("process 1234 (cat)"). At most `most` names.
std::vector<std::string> users_of_file(const std::string& path, size_t most);

// The processes that hold a file under `directory` open, or work in it: at most `most`.
std::vector<std::string> processes_under(const std::string& directory, size_t most);

}  // namespace mivex
