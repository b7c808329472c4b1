// Tolva host kit: the converter module, loaded the way any host loads it: dlopen,
// DllGetClassObject, the class factory, and the two interfaces of a new converter.
//
//     std::string error;
//     auto module = tolva_kit::ConverterModule::Load(TOLVA_MODULE, &error);  // null + error
//     tolva_kit::Converter converter;
//     if (module && module->Create(&converter, &error)) {
//         converter.param->SetOutputFileFoucc(...);   // describe the job
//         converter.control->Start();                 // and run it
//     }
#pragma once

#include <memory>
#include <string>

#include "tolva/converter.h"
#include "tolva/kit/com_ref.h"

namespace tolva_kit {

// One converter: its control interface and its job description, each with a reference.
// It holds one job (see tolva/converter.h); releasing it takes two seconds or more, and
// tolva/kit/stop.h stops and releases several side by side.
struct Converter {
    ComRef<IMultiStreamMediaConverter> control;
    ComRef<IMultiStreamMediaParam> param;
};

class ConverterModule {
  public:
    // dlopen()s the module at path (a bare name is looked for on the library search path).
    // The module stays loaded for the life of the process: a converter's callback thread may
    // still run its code after the host has released the converter. Null with *error set.
    static std::unique_ptr<ConverterModule> Load(const std::string& path, std::string* error);

    // A new converter; false with *error set.
    bool Create(Converter* converter, std::string* error) const;

    // The folder the module was loaded from: it finds COMSupport.so and, with our own
    // libTolva_Log.so, the description file and the plug-ins there.
    const std::string& Folder() const { return m_folder; }

  private:
    ConverterModule(PFN_DllGetClassObject getClassObject, std::string folder)
        : m_pfnGetClassObject(getClassObject), m_folder(std::move(folder)) {}

    PFN_DllGetClassObject m_pfnGetClassObject;
    std::string m_folder;
};

}  // namespace tolva_kit
