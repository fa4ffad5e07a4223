// Archive mode: recordings decoded in parallel with their results emitted in the files' time
// order, a failing file reported while the run goes on; and the watch of a folder for new
// recordings once they are complete.
#pragma once

#include <string>
#include <vector>

#include "apps/mon/monemit.h"
#include "apps/mon/monrun.h"
#include "apps/mon/recmeta.h"

struct mon_file {
    std::string path;
    rec_meta meta;
};

/// The recordings named: files as given, a folder's *.wav files; all in time order (files
/// without a time last, by name). 0, or -1 after a message when an argument cannot be read.
int mon_list_files(const std::vector<std::string> &args, std::vector<mon_file> *out);
/// Decodes every file. Returns the number of files that failed, or -1 when an output failed.
int mon_run_archive(const std::vector<mon_file> &files, const mon_settings &s, mon_outputs *o);
/// Decodes each recording that appears in dir once its size has stopped changing, until
/// mon_stop. Returns the number of files that failed, or -1 when an output failed.
int mon_watch(const std::string &dir, const mon_settings &s, mon_outputs *o);
