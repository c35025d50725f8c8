/*
 * Parses the kernel's mount table into records and answers questions about how mounts stack, and
 * separately searches sysfs and /proc for whoever holds a file or directory. The lookups work on a
 * table the caller has read once, so several questions can be put to the same snapshot, and the
 * pointers they return point into that table and last no longer than it. The searches append to
 * one list under a shared limit, and whatever cannot be read counts as no match instead of an
 * error.
 */
#include "programs/mivexfuse/mount_table.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mivex {

namespace {

// The table escapes space, tab, newline and backslash as three octal digits.
std::string unescaped(const std::string& field) {
  std::string text;
  for (size_t k = 0; k < field.size(); ++k) {
    // A first digit of 0 to 3 keeps the value within one byte, as \377 is 255. "\040" becomes
    // character 32, a space; a backslash with fewer than three characters after it is kept as it
    // is.
    if (field[k] == '\\' && k + 3 < field.size() && field[k + 1] >= '0' && field[k + 1] <= '3') {
      text += static_cast<char>(std::strtol(field.substr(k + 1, 3).c_str(), nullptr, 8));
      k += 3;
    } else {
      text += field[k];
    }
  }
  return text;
}

// "36 35 98:0 / /mnt rw,noatime shared:1 - ext4 /dev/sda1 rw": the optional fields end
// at the lone "-", after which come the type and the source.
bool parse_mount_line(const std::string& line, mount_record* record) {
  std::istringstream fields(line);
  std::string root, mount_point, options, field;
  if (!(fields >> record->id >> record->parent_id >> record->device >> root >> mount_point >>
        options)) {
    return false;
  }
  // The number of optional fields varies and may be zero, so they are skipped up to the "-". If
  // the line runs out first, `field` holds something else and the check below rejects the line.
  while (fields >> field && field != "-") {
  }
  if (field != "-" || !(fields >> record->type >> record->source)) {
    return false;
  }
  record->mount_point = unescaped(mount_point);
  record->source = unescaped(record->source);
  return true;
}

std::string read_link(const std::string& path) {
  char target[4096];
  // readlink writes no terminating zero, so the text is built from the returned length. A failure
  // gives an empty string, and a target longer than the buffer is cut off.
  ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length <= 0 ? "" : std::string(target, static_cast<size_t>(length));
}

std::string first_line_of(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

std::vector<std::string> entries_of(const std::string& directory) {
  std::vector<std::string> names;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) {
    return names;
  }
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') {
      names.push_back(entry->d_name);
    }
  }
  closedir(listing);
  return names;
}

void add_loop_devices(const std::string& path, size_t most, std::vector<std::string>* users) {
  for (const std::string& name : entries_of("/sys/block")) {
    // The limit is tested first, so that once the list is full no more backing files are read. A
    // loop device with nothing attached yields an empty line here.
    if (users->size() < most && name.rfind("loop", 0) == 0 &&
        first_line_of("/sys/block/" + name + "/loop/backing_file") == path) {
      users->push_back("/dev/" + name);
    }
  }
}

bool is_within(const std::string& path, const std::string& directory) {
  // The added slash keeps siblings apart: "/mnt/ab" is not within "/mnt/a", though it begins with
  // the same characters.
  return path == directory || (path.rfind(directory + "/", 0) == 0);
}

// Whether the process has open a file that `matches`, or works in such a directory.
template <typename match_function>
bool process_uses(const std::string& pid, match_function matches) {
  std::string fds = "/proc/" + pid + "/fd";
  // Each entry in fd is a symbolic link to the open file. Where this process may not list
  // another's descriptors, the list is empty and only the working directory is left to try.
  for (const std::string& fd : entries_of(fds)) {
    if (matches(read_link(fds + "/" + fd))) {
      return true;
    }
  }
  return matches(read_link("/proc/" + pid + "/cwd"));
}

template <typename match_function>
void add_processes(match_function matches, size_t most, std::vector<std::string>* users) {
  std::string own = std::to_string(getpid());
  for (const std::string& pid : entries_of("/proc")) {
    // The limit counts what the list already held, such as loop devices added before.
    if (users->size() >= most) {
      return;
    }
    // Only the all-digit names in /proc are processes; this process itself is left out.
    if (pid.find_first_not_of("0123456789") == std::string::npos && pid != own &&
        process_uses(pid, matches)) {
      users->push_back("process " + pid + " (" + first_line_of("/proc/" + pid + "/comm") + ")");
    }
  }
}

}  // namespace

std::vector<mount_record> read_mount_table() {
  std::vector<mount_record> table;
  std::ifstream file("/proc/self/mountinfo");
  std::string line;
  while (std::getline(file, line)) {
    mount_record record;
    if (parse_mount_line(line, &record)) {
      table.push_back(record);
    }
  }
  return table;
}

const mount_record* top_mount_at(const std::vector<mount_record>& table,
                                 const std::string& mount_point) {
  const mount_record* top = nullptr;
  for (const mount_record& record : table) {
    // Climbs the stack in one pass: a mount laid over another at the same point has the lower one
    // as its parent. With 40 (parent 25) and then 52 (parent 40), both at /mnt, `top` goes from 40
    // to 52. This relies on the lower mount being listed first.
    if (record.mount_point == mount_point && (top == nullptr || record.parent_id == top->id)) {
      top = &record;
    }
  }
  return top;
}

const mount_record* mount_with_id(const std::vector<mount_record>& table, int id) {
  for (const mount_record& record : table) {
    if (record.id == id) {
      return &record;
    }
  }
  return nullptr;
}

const mount_record* mount_over(const std::vector<mount_record>& table, int id) {
  const mount_record* below = mount_with_id(table, id);
  for (const mount_record& record : table) {
    // Sharing the parent is not enough: a mount on a subdirectory also has `id` as its parent, but
    // does not cover it. An unknown `id` gives nullptr.
    if (below != nullptr && record.parent_id == id && record.mount_point == below->mount_point) {
      return &record;
    }
  }
  return nullptr;
}

std::vector<std::string> users_of_file(const std::string& path, size_t most) {
  std::vector<std::string> users;
  add_loop_devices(path, most, &users);
  add_processes([&](const std::string& used) { return used == path; }, most, &users);
  return users;
}

std::vector<std::string> processes_under(const std::string& directory, size_t most) {
  std::vector<std::string> users;
  add_processes([&](const std::string& used) { return is_within(used, directory); }, most, &users);
  return users;
}

}  // namespace mivex
