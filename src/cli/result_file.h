#pragma once

// The result file (-result FILE): what a script reads of a build without
// parsing the log, as JSON. Written for every build that ran, a failed one
// too, so that a file an earlier run left is never taken for this run's.

#include <string>
#include <string_view>

#include "base/error.h"
#include "builder/build_report.h"

namespace morvelle::cli {

// Why the result cannot go to `path`, found before the build starts: its
// directory does not exist or is not one, or a directory is at the path.
base::Status checkResultPath(const std::string& path);

// The result of a build that ran, `outcome` its success or its error:
//   {"format": 1, "status": "succeeded" or "failed", "error": the failure
//    (null on success), "commit", "deployment" (null until made),
//    "packages": [{"name", "architecture", "version"}...],
//    "layer": {"regular_files", "bytes", "directories", "links",
//              "whiteouts", "other_entries"} (null until committed),
//    "stages": [{"name", "seconds"}...]}
std::string resultText(const builder::BuildReport& report, const base::Status& outcome);

// Puts `text` at `path` in one step: written to a new file beside it, synced
// and renamed over whatever was there, so a reader finds the earlier file or
// this one whole, never a part. The file is 0644.
base::Status writeResultFile(const std::string& path, std::string_view text);

}  // namespace morvelle::cli
