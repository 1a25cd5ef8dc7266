#include "host/xdp.h"

namespace zhost {

bool openXdp(Port&, int, std::string& err) { return err = "xdp ports are not built yet", false; }

}  // namespace zhost
