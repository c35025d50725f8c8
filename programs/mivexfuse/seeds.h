// The seeds of a mount (--seed): images on this machine, older versions of the one mounted
// say, whose blocks are read instead of fetched when the image's manifest names the same
// digest. Each is a file, or a directory whose images are used; a seed's own manifest
// (SEED.manifest beside it) spares digesting it. They are all read before the mount is made,
// so the serving threads find them ready and the digesting threads are gone before the
// program goes into the background.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/serve/random_reader.h"

namespace mivex {

struct mount_seeds;

// Prints a line about a seed where the program's messages go.
using seed_report = std::function<void(const std::string& line)>;

// Opens the seeds `names` for the image whose manifest is `manifest`, finds the image's
// blocks in them and sets the reader's seed functions in `*options`. A seed that cannot be
// used is told to `report` and left out; a name that cannot be opened at all refuses the
// mount: returns null, having told `report`. Later, a seed whose stream turns out not to
// be the block it held is told once.
std::shared_ptr<mount_seeds> plan_seeds(const std::vector<std::string>& names,
                                        std::shared_ptr<const trusted_manifest> manifest,
                                        random_reader_options* options, const seed_report& report);

}  // namespace mivex
