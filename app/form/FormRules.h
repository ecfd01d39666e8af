#pragma once
// The rules of the main window that do not depend on a toolkit: texts of the
// two message boxes, the gauge's percentage and the path fields' behaviour.
// The Qt window and the native Windows window both draw with these.
#include <string>

#include "automation/FileSystem.h"

namespace vexa::form {

// The program folder: the executable's folder with its trailing separator.
std::string programFolderOf(const std::string& executablePath);

// The start-up error when the template workbook is missing.
std::string templateMissingText(const std::string& testedPath);

// Caption of the standard error box: the executable's file name (no folder)
// without its extension, all characters after the first in lower case.
std::string errorBoxCaption(const std::string& executableFileName);

// Text of the standard error box: the error's text, with "." appended when
// its last character comes after "." in code order.
std::string errorBoxText(const std::string& message);

// trunc((progress - minimum) * 100 / (maximum - minimum)); 0 when maximum
// equals minimum; progress is held between the two.
int gaugePercent(int minimum, int maximum, int progress);
std::string gaugeText(int minimum, int maximum, int progress);  // "N%"

// A folder as the path fields keep it: without a trailing separator, except
// a root ("/", "\", "C:\") which keeps it.
std::string withoutTrailingSeparator(const std::string& folder, char separator = pathSeparator());

// The file field's text for a chosen file: in double quotes when it has a blank.
std::string quotedIfBlank(const std::string& path);

// The first blank-separated token of a text, blanks inside double quotes not
// separating, with the double quotes removed.
std::string firstToken(const std::string& text);

// What the file field yields to a run: its text when a file of that name
// exists, otherwise its first token.
std::string yieldedFileName(const std::string& text, FileSystem& files);

// Where the file field's Open dialog starts: the folder of the field's file
// name when that folder exists, otherwise the field's initial folder.
std::string fileDialogStartFolder(const std::string& text, const std::string& initialFolder,
                                  FileSystem& files, char separator = pathSeparator());

// Where the folder field's dialog starts: its text when that is an existing
// folder, otherwise the root.
std::string folderDialogStartFolder(const std::string& text, FileSystem& files,
                                    char separator = pathSeparator());

}  // namespace vexa::form
