#pragma once
// Files that are not what they seem: the checks a run makes before it
// replaces a design, and the Russian texts of the two ways a folder is
// refused. Each refusal names the file and comes before anything is written.
#include <map>
#include <string>

#include "automation/FileSystem.h"

namespace vexa {

// Another run holds the folder's lock.
std::string folderBusyMessage(const std::string& folder);
// The folder's lock file cannot be made (a read-only folder or medium);
// `design` is the one-file run's design, empty for a folder run.
std::string folderNotWritableMessage(const std::string& folder, const std::string& design, const FileError& error);

// Refuses a design reached through a symbolic link, marked read-only, or
// held open by another program.
void checkDesignFile(const std::string& path, const FileStatus& status);

// Refuses a design that is another name of a file already among `seen` (hard
// links): converting one would leave the other as its old copy.
void checkNamesOfOneFile(const std::map<std::string, FileStatus>& seen, const std::string& path,
                         const FileStatus& status);
// The same for a one-file run, against the other workbooks of its folder.
void checkOtherNames(FileSystem& files, const std::string& path, const FileStatus& status);

// Refuses a new name that holds a character no code page could give it.
void checkNewName(const std::string& sourcePath, const std::string& newFileName);

}  // namespace vexa
