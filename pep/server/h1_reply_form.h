#pragma once
// What a request's head decides of its reply on HTTP/1.1, for the connection and both its
// sides: whether the connection goes on after the reply, and how a streamed body is framed.

namespace qv::pep {

// What the connection does once the reply is out.
enum class H1AfterReply { NextRequest, Close };

// How a streamed reply body is framed for this request: chunks for HTTP/1.1, the close of the
// connection for HTTP/1.0, no body at all for HEAD.
enum class H1Framing { Chunked, UntilClose, HeadOnly };

}  // namespace qv::pep
