// Where the converter module is; the host kit loads it (tolva/kit/converter_module.h).
#pragma once

#include <string>

#include "tolva/kit/converter_module.h"

namespace tolva_convert {

using tolva_kit::ComRef;
using tolva_kit::Converter;
using tolva_kit::ConverterModule;

// The --module option, else $TOLVA_MODULE, else the build's and the installation's module
// folder beside the executable's bin folder, else where the Tolva it was built with installs
// the module, else the executable's own folder, else the library search path.
std::string LocateModule(const std::string& option);

}  // namespace tolva_convert
