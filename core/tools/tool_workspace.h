#pragma once

// A folder of this process's own (owner-only, removed when the process
// ends) for everything the device tools need around them: an empty working
// folder, so that no configuration file lying in the user's current folder
// is read; the configuration file they are pointed to; and scratch files
// such as eFuse summaries.

#include <QString>

namespace skarvel {

// The empty folder the tools run in.
QString tool_working_dir();

// The configuration file named by ESPTOOL_CFGFILE: an [esptool] section
// with no settings. (A file without the section is passed over, and the
// tools would go on to look in the home folder.)
QString tool_config_file();

// A path in the scratch folder that no other caller gets, for a file a tool
// writes or reads; the caller removes the file.
QString scratch_path(const QString& name);

}  // namespace skarvel
