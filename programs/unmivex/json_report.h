// The object --json prints: what -l lists and what -t finds, for scripts to read.
#pragma once

#include <cstdio>
#include <string>

#include "lib/check/image_checker.h"
#include "programs/unmivex/check_report.h"

namespace mivex {

// The version of the object's keys and their meanings; a change that could break a
// script reading them raises it.
constexpr int JSON_FORMAT = 1;

// Writes the object and a newline about a check that has ended, however far it got;
// `inflated` tells whether the blocks were inflated (-t), or only their ranges were
// looked at (-l alone).
void print_json(FILE* out, const std::string& image_name, const image_checker& checker,
                const check_findings& findings, bool inflated, const manifest_facts& manifest);

}  // namespace mivex
