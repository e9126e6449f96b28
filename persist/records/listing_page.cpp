// The one text shared by every listing whose page fails to encode.
#include "persist/records/listing_page.hpp"

namespace morva::persist::records {

std::string page_encode_message(std::string_view page_type, std::string_view cause) {
  std::string text(page_type);
  text += " encode: ";
  text += cause;
  return text;
}

}  // namespace morva::persist::records
