/*
 * Keeps a request's RequestNote in the server's slot: the mutable lookup creates one on demand,
 * the const lookup never writes, and TextReply records the message it sends.
 */
#include "routes/request_note.h"

namespace lr {

RequestNote& NoteOf(AppNote& slot) {
  if (RequestNote* note = std::any_cast<RequestNote>(&slot)) return *note;
  return slot.emplace<RequestNote>();
}

const RequestNote& NoteOf(const AppNote& slot) {
  static const RequestNote kNone;
  const RequestNote* note = std::any_cast<RequestNote>(&slot);
  return note != nullptr ? *note : kNone;
}

HttpResponse TextReply(unsigned status, std::string_view message, RequestNote& note) {
  note.status.reset();
  note.error.assign(message);
  return PlainTextReply(status, message);
}

}  // namespace lr
