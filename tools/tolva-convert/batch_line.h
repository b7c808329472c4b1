// One job of a batch list, run as the command line's one job is, into the batch's temporary
// file; and what the jobs of a batch share, loaded and read once. tolva-convert's --batch and
// tolva-web's queue both run their jobs through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "cli_options.h"
#include "converter_module.h"
#include "encoder_log.h"
#include "job_prepare.h"
#include "job_watch.h"
#include "tolva/kit/batch.h"
#include "tolva/kit/failure_report.h"
#include "tolva/kit/job.h"
#include "tolva/kit/plugin_catalog.h"

namespace tolva_convert {

class BatchRunner {
  public:
    // releasesAtOnce: ended conversions released at a time (tolva_kit::Releases). Fills the
    // process's allocations from now on (tolva_kit::FillAllocations): its jobs share one heap.
    BatchRunner(const ConverterModule& module, size_t releasesAtOnce);

    bool HasMuxer(uint32_t container);

    // The same steps as the command line's one job (the line parsed with ParseBatchLine),
    // written into part; its ended conversion is released while the caller goes on.
    tolva_kit::JobOutcome Run(ParseResult line, const std::string& part, JobWatch& watch);

  private:
    const ConverterModule& m_module;
    std::mutex m_pluginsMutex;
    tolva_kit::PluginCatalog m_plugins;  // guarded by m_pluginsMutex
    PluginRules m_rules;                 // asks m_plugins
    tolva_kit::FailureLog m_failures;
    EncoderLog m_encoderLog{m_failures};
    tolva_kit::Releases m_releases;  // last: joined before anything a release could still use goes
};

}  // namespace tolva_convert
