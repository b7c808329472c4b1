// The library entry, where the module is put together: the factory table over the converter,
// and the module's one export.
#include "converter/converter.h"
#include "server/factory.h"
#include "tolva/converter.h"

namespace {
const FactoryTemplate g_FactoryTemplates[] = {
    {u"Tolva_MultiStreamConverter", &CLSID_TolvaMultiStreamMediaConverter, CreateConverter},
};
const int32_t g_nFactoryTemplates = 1;
}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid,
                                                                            REFIID iid,
                                                                            void** object) {
    return GetClassObjectFrom(g_FactoryTemplates, g_nFactoryTemplates, clsid, iid, object);
}
