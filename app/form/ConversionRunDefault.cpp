#include "app/form/MainVexaConv.h"
#include "automation/Spreadsheet.h"

namespace vexa::form {

RunFunction conversionRun() {
  return [](const RunRequest& request, RunHost& host) {
    FileSystem& files = localFileSystem();
    Locale locale = Locale::system();
    EmbeddedLauncher launcher(files, locale);
    return runConversion(request, host, launcher, files, locale);
  };
}

}  // namespace vexa::form
