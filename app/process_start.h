#pragma once

namespace skarvel {

// The first thing every executable of Skarvel does: decide once where its
// resources are (installed layout or build tree), serve a `--run-tool=`
// command line (the process then becomes that device tool and never returns
// from here), and otherwise fill the launch configuration.
void start_process(int argc, char** argv);

}  // namespace skarvel
