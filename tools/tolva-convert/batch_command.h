// tolva-convert --batch LIST: the jobs of a list through the host kit's batch runner, each
// planned and run as the command line's one job is. See README.md.
#pragma once

#include "cli_options.h"
#include "converter_module.h"

namespace tolva_convert {

// The exit status: 0 when every job completed or was skipped, 3 when one failed or the module
// (null: moduleError says why) is missing, 1 or 130 when the batch was stopped by SIGTERM or
// Ctrl-C, 2 when the list or the task was refused. With --count: prints how many jobs the
// list has, which needs no module.
int RunBatchCommand(const Options& options, const ConverterModule* module,
                    const std::string& moduleError);

}  // namespace tolva_convert
