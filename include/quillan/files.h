// The master's side of the file service: put, get, list and remove files on
// a serving station, and hand the bus role over.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quillan/export.h"
#include "quillan/result.h"
#include "quillan/session.h"

namespace QUILLAN_API quillan {

struct FileOptions {
    // Check the serving station's copy afterwards by its size and CRC-32 (a
    // station that cannot check files fails the operation).
    bool verify = false;
};
Result<void> put_file(Session& session, const std::string& name, FileOptions options = {});
Result<void> get_file(Session& session, const std::string& name, FileOptions options = {});
// The same with a local file of another name: `local` is the path here,
// `name` the serving station's.
Result<void> put_file_from(Session& session, const std::string& local, const std::string& name,
                           FileOptions options = {});
Result<void> get_file_into(Session& session, const std::string& name, const std::string& local,
                           FileOptions options = {});
Result<void> remove_file(Session& session, const std::string& name);
// The listing's zero-separated parts (each holds names ending in a line feed).
Result<std::vector<std::string>> list_dir(Session& session, const std::string& path);
// The other station takes the master's role.
Result<void> change_bus_role(Session& session);

struct ServeOptions {
    std::string folder;  // the folder served; empty: the working folder
};
// Serves a folder to a master until `stop` returns true (or the port is
// lost): no name the master sends reaches outside it. `stop` is asked
// whenever the line is quiet, at least every 50 ms then; without one,
// serving ends only with the port.
using StopCondition = std::function<bool()>;
Result<void> serve(Session& session, const StopCondition& stop = {}, const ServeOptions& options = {});

}  // namespace quillan
