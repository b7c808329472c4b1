/*
 * Takes one parsed job line through preparation and conversion and turns the result into a batch
 * outcome. The jobs share one plug-in catalogue, reached under m_pluginsMutex, and the rules
 * handed to PrepareJob ask it through the same lock. Ended conversions go to m_releases, so a
 * job's outcome is ready before its converter is gone.
 */
#include "batch_line.h"

#include "run_job.h"

namespace tolva_convert {

BatchRunner::BatchRunner(const ConverterModule& module, size_t releasesAtOnce)
    : m_module(module), m_plugins(module.Folder()), m_releases(releasesAtOnce) {
    tolva_kit::FillAllocations();
    m_rules.hasMuxer = [this](uint32_t container) { return HasMuxer(container); };
    m_rules.holds = [this](uint32_t container, uint32_t codec) {
        std::lock_guard lock(m_pluginsMutex);
        return m_plugins.Holds(container, codec);
    };
}

bool BatchRunner::HasMuxer(uint32_t container) {
    std::lock_guard lock(m_pluginsMutex);
    return m_plugins.Muxer(container).has_value();
}

tolva_kit::JobOutcome BatchRunner::Run(ParseResult line, const std::string& part, JobWatch& watch) {
    tolva_kit::JobOutcome outcome;
    if (!line.error.empty()) {
        outcome.error = line.error;
        return outcome;
    }
    Options& options = line.options;
    PreparedJob prepared = PrepareJob(options, false, m_rules);
    if (prepared.exitCode != kExitCompleted) {
        outcome.error = prepared.error;
        return outcome;
    }
    // Switched after PrepareJob, which has to see the OUTPUT the user named, not the temporary
    // name.
    options.output = part;
    options.outputInPlace = true;  // the batch's own temporary file
    PFN_TolvaMuxerOutputResult outputResult;
    {
        // Held for the lookup alone; kept through RunJob it would make the jobs run one after
        // another.
        std::lock_guard lock(m_pluginsMutex);
        outputResult = m_plugins.OutputResult(prepared.container);
    }
    JobReport report =
        RunJob(options, *prepared.plan, *prepared.input, m_module, outputResult, m_failures, watch);
    // Moves out the conversion only; the exit code and message are still read below.
    m_releases.Add(std::move(report.conversion));
    switch (report.exitCode) {
        case kExitCompleted:
            outcome.status = tolva_kit::JobStatus::Done;
            break;
        case kExitStopped:
        case kExitInterrupted:
            outcome.status = tolva_kit::JobStatus::Stopped;
            outcome.error = "stopped";
            break;
        default:
            outcome.error = report.message;
            break;
    }
    return outcome;
}

}  // namespace tolva_convert
