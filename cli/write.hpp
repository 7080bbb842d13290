// The tool's writing: --set, --add, --remove and --apply over the paths.
#ifndef PICMETA_CLI_WRITE_HPP
#define PICMETA_CLI_WRITE_HPP

#include "options.hpp"

namespace picmeta::cli {

// Writes the changes of `options` into every file of its paths (or those of
// its --apply lines), one line per file on standard output, errors on
// standard error.  Returns the exit status: 0, or 1 when a file failed.
int run_write(const Options &options, bool input_open);

}  // namespace picmeta::cli

#endif
