// tolva-convert: converts a media file (or the built-in test source) with the Tolva
// converter module, loaded as any host loads it. See README.md.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch_command.h"
#include "cli_options.h"
#include "converter_module.h"
#include "encoder_log.h"
#include "job_prepare.h"
#include "join_job.h"
#include "plugin_list.h"
#include "progress_view.h"
#include "run_job.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace tolva_convert;

int Refuse(const std::string& message) {
    std::fprintf(stderr, "tolva-convert: %s\n", message.c_str());
    return kExitRefused;
}

// The log settings are read at the first log line, so they are made before anything logs.
// Unless asked, the converter's log stays out of the way of the progress display.
void ChooseLog(const Options& options) {
    if (!options.logFile.empty()) {
        setenv("TOLVA_LOG_FILE", options.logFile.c_str(), 1);
    } else if (!options.verbose && std::getenv("TOLVA_LOG_FILE") == nullptr) {
        setenv("TOLVA_LOG_QUIET", "1", 0);
    }
    av_log_set_level(options.verbose ? AV_LOG_WARNING : AV_LOG_FATAL);
    if (!options.verbose) {
        setenv("SVT_LOG", "1", 0);  // SVT-AV1 prints its banner itself, past FFmpeg's log
    }
}

ProgressView::Style ViewStyle(const Options& options) {
    if (options.quiet) {
        return ProgressView::Style::Quiet;
    }
    return isatty(STDERR_FILENO) ? ProgressView::Style::Bar : ProgressView::Style::Lines;
}

// The output is complete when the report is written. Releasing the converters costs their
// contractual pauses (about two seconds) and frees nothing the end of the process would not:
// the process ends at once, its streams flushed. Sanitizer builds release everything, so that
// leaks and races in the release are still found.
int EndProcess(JobReport report) {
#if defined(TOLVA_CONVERT_RELEASE_AT_EXIT)
    report.conversion.reset();
    return report.exitCode;
#else
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(report.exitCode);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const ParseResult parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        return Refuse(parsed.error + " (see tolva-convert --help)");
    }
    const Options& options = parsed.options;
    if (options.help) {
        std::fputs(UsageText(), stdout);
        return kExitCompleted;
    }
    ChooseLog(options);
    std::string moduleError;
    std::unique_ptr<ConverterModule> module =
        ConverterModule::Load(LocateModule(options.modulePath), &moduleError);
    if (options.listPlugins) {
        // Without the module the description reader is still looked for on the library path.
        tolva_kit::PluginCatalog catalog(module != nullptr ? module->Folder() : "");
        PrintPluginTable(catalog, stdout);
        return kExitCompleted;
    }
    if (!options.batchList.empty()) {
        return RunBatchCommand(options, module.get(), moduleError);
    }

    std::optional<tolva_kit::PluginCatalog> catalog;
    PluginRules rules;
    if (module == nullptr) {
        rules.unavailable = moduleError;
    } else {
        tolva_kit::PluginCatalog& plugins = catalog.emplace(module->Folder());
        rules.hasMuxer = [&plugins](uint32_t container) {
            return plugins.Muxer(container).has_value();
        };
        rules.holds = [&plugins](uint32_t container, uint32_t codec) {
            return plugins.Holds(container, codec);
        };
    }
    // The pieces of a join are beside the output; JoinJob checks it.
    PreparedJob job = PrepareJob(options, !options.join, rules);
    if (job.exitCode != kExitCompleted) {
        std::fprintf(stderr, "tolva-convert: %s\n", job.error.c_str());
        return job.exitCode;
    }
    const JobPlan& plan = *job.plan;
    // Declared before the report, so that they outlive its conversion's threads.
    tolva_kit::FailureLog failures;
    EncoderLog encoderLog(failures);
    ProgressView view(ViewStyle(options), plan.expectedLength, stderr);
    SignalWatch watch(view);
    JobReport report = options.join ? JoinJob(options, plan, watch)
                                    : RunJob(options, plan, *job.input, *module,
                                             catalog->OutputResult(job.container), failures, watch);
    view.Finish();
    if (report.exitCode == kExitCompleted) {
        if (!options.quiet) {
            std::printf("tolva-convert: %s\n", report.message.c_str());
        }
    } else if (!report.message.empty()) {
        std::fprintf(stderr, "tolva-convert: %s\n", report.message.c_str());
    }
    return EndProcess(std::move(report));
}
