/*
 * Reads a profile's user entries, testing for null first because the plain list read would refuse
 * it.
 */
#include "gamma/records/profile.hpp"

namespace veltrane::gamma {

bool read_user_info_list(json::Reader& r, std::vector<UserInfo>& out) {
  bool null = false;
  if (!r.take_null(null)) return false;
  if (null) {
    // Drops entries left in out by an earlier read.
    out.clear();
    return true;
  }
  return json::read(r, out);
}

}  // namespace veltrane::gamma
