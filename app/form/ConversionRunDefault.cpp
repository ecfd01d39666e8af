/*
 * Each call builds its own locale and launcher, which live until runConversion returns, and sets
 * commitsInFlight on a copy because the request is const.
 */
#include "app/form/MainVexaConv.h"
#include "automation/Spreadsheet.h"

namespace vexa::form {

RunFunction conversionRun() {
  return [](const RunRequest& asked, RunHost& host) {
    FileSystem& files = localFileSystem();
    Locale locale = Locale::system();
    EmbeddedLauncher launcher(files, locale);
    RunRequest request = asked;
    request.commitsInFlight = kDefaultCommitsInFlight;
    return runConversion(request, host, launcher, files, locale);
  };
}

}  // namespace vexa::form
