// tolva-convert --batch LIST: the jobs of a list through the host kit's batch runner, each
// planned and run as the command line's one job is. See README.md.
#pragma once

#include "cli_options.h"
#include "converter_module.h"

namespace tolva_convert {

// The exit status: 0 when every job completed or was skipped, 3 when one failed, 1 or 130
// when the batch was stopped by SIGTERM or Ctrl-C, 2 when the list or the task was refused.
int RunBatchCommand(const Options& options, const ConverterModule& module);

}  // namespace tolva_convert
