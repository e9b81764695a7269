#!/usr/bin/env python3
"""A checking proxy in front of the S3 test server (see s3-test.sh).

Every request must carry a valid Signature Version 4 Authorization header for the configured
credentials, with host, x-amz-date, x-amz-content-sha256 and every other x-amz-* header signed,
and a body whose SHA-256 matches x-amz-content-sha256 (unless UNSIGNED-PAYLOAD). A failure is
answered as S3 answers it (403 SignatureDoesNotMatch with the string to sign and canonical
request, 403 InvalidAccessKeyId, 400 XAmzContentSHA256Mismatch); good requests go to the
upstream server unchanged. The fault file names one injected fault (see s3-test.sh).
"""
import argparse
import hashlib
import hmac
import http.client
import http.server
import socketserver
import threading
from urllib.parse import quote, unquote
from xml.sax.saxutils import escape

ARGS = None
LOG_LOCK = threading.Lock()
FAULT_LOCK = threading.Lock()


def error_xml(code, message, extra=None):
    body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s</Message>" % (
        code, escape(message))
    for name, value in (extra or []):
        body += "<%s>%s</%s>" % (name, escape(value), name)
    return (body + "</Error>").encode()


def read_fault():
    try:
        with open(ARGS.fault_file) as f:
            return f.read().strip()
    except OSError:
        return "none"


def clear_fault():
    with open(ARGS.fault_file, "w") as f:
        f.write("none\n")


def canonical_query(raw):
    if not raw:
        return ""
    pairs = []
    for part in raw.split("&"):
        name, _, value = part.partition("=")
        pairs.append((quote(unquote(name), safe="-_.~"), quote(unquote(value), safe="-_.~")))
    return "&".join("%s=%s" % p for p in sorted(pairs))


def collapse(value):
    return " ".join(value.strip().split())


def hmac_sha256(key, text):
    return hmac.new(key, text.encode("utf-8"), hashlib.sha256).digest()


def check_signature(method, raw_path, raw_query, headers, body):
    """Answers None when the request is good, else (status, code, message, extra)."""
    auth = headers.get("authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return (403, "AccessDenied", "Signature Version 4 required", [])
    fields = {}
    for item in auth[len("AWS4-HMAC-SHA256 "):].split(","):
        name, _, value = item.strip().partition("=")
        fields[name] = value
    credential = fields.get("Credential", "").split("/")
    if len(credential) != 5 or credential[3] != "s3" or credential[4] != "aws4_request":
        return (400, "AuthorizationHeaderMalformed", "bad credential scope", [])
    access, date, region = credential[0], credential[1], credential[2]
    if access != ARGS.access_key:
        return (403, "InvalidAccessKeyId",
                "The AWS Access Key Id you provided does not exist in our records.",
                [("AWSAccessKeyId", access)])
    signed = fields.get("SignedHeaders", "").split(";")
    for required in ("host", "x-amz-date", "x-amz-content-sha256"):
        if required not in signed:
            return (403, "AccessDenied", "header %s is not signed" % required, [])
    for name in headers:
        if name.startswith("x-amz-") and name not in signed:
            return (403, "AccessDenied", "header %s is not signed" % name, [])
    payload = headers.get("x-amz-content-sha256", "")
    if payload != "UNSIGNED-PAYLOAD" and hashlib.sha256(body).hexdigest() != payload:
        return (400, "XAmzContentSHA256Mismatch",
                "The provided 'x-amz-content-sha256' header does not match what was computed.", [])
    amz_date = headers.get("x-amz-date", "")
    if amz_date[:8] != date:
        return (403, "SignatureDoesNotMatch", "date does not match the credential scope", [])
    # The path as S3 reads it: decoded once, then each segment encoded again.
    canonical_uri = quote(unquote(raw_path), safe="/~")
    canonical_headers = "".join("%s:%s\n" % (n, collapse(headers.get(n, ""))) for n in signed)
    canonical = "\n".join([method, canonical_uri, canonical_query(raw_query), canonical_headers,
                           ";".join(signed), payload])
    scope = "%s/%s/s3/aws4_request" % (date, region)
    string_to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                                hashlib.sha256(canonical.encode("utf-8")).hexdigest()])
    key = hmac_sha256(("AWS4" + ARGS.secret_key).encode("utf-8"), date)
    for part in (region, "s3", "aws4_request"):
        key = hmac_sha256(key, part)
    expected = hmac.new(key, string_to_sign.encode("utf-8"), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, fields.get("Signature", "")):
        return (403, "SignatureDoesNotMatch",
                "The request signature we calculated does not match the signature you provided. "
                "Check your key and signing method.",
                [("AWSAccessKeyId", access), ("StringToSign", string_to_sign),
                 ("SignatureProvided", fields.get("Signature", "")),
                 ("CanonicalRequest", canonical)])
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self, status):
        with LOG_LOCK:
            with open(ARGS.log, "a") as f:
                f.write("%s %s %d\n" % (self.command, self.path, status))

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.record(status)

    def answer_chunked(self, status, body, headers=()):
        """Answers without a Content-Length, the body in chunks of 64 KiB."""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for at in range(0, len(body), 65536):
            piece = body[at:at + 65536]
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        self.wfile.write(b"0\r\n\r\n")
        self.record(status)

    def listing_fault(self, fault, raw_query):
        """The body of a listing answer that a listing fault makes up, or None."""
        if fault == "list-deep":
            depth = 400000
            return (b"<?xml version=\"1.0\"?><ListBucketResult>" + b"<a>" * depth
                    + b"</a>" * depth + b"</ListBucketResult>")
        if fault in ("list-huge", "list-huge-chunked"):
            key = b"<Contents><Key>" + b"k" * 1000 + b"</Key><Size>1</Size></Contents>"
            return b"<ListBucketResult>" + key * (17 * 1024) + b"</ListBucketResult>"
        return None

    def looping_listing(self, fault, raw_path, raw_query, body):
        """A listing answered by the service, then marked truncated with a token that goes
        nowhere: always the same (list-token-same) or two in turn (list-token-cycle)."""
        pairs = [p for p in raw_query.split("&") if p]
        sent = ""
        kept = []
        for p in pairs:
            name, _, value = p.partition("=")
            if name == "continuation-token":
                sent = unquote(value)
            else:
                kept.append(p)
        if fault == "list-token-same":
            token = "same-token"
        else:
            token = "token-b" if sent == "token-a" else "token-a"
        upstream = http.client.HTTPConnection("127.0.0.1", ARGS.upstream, timeout=60)
        forward = {k: v for k, v in self.headers.items() if k.lower() not in ("connection",)}
        upstream.request(self.command, raw_path + "?" + "&".join(kept), body=body,
                         headers=forward)
        response = upstream.getresponse()
        data = response.read().decode("utf-8")
        upstream.close()
        data = data.replace("<IsTruncated>false</IsTruncated>", "<IsTruncated>true</IsTruncated>")
        data = data.replace("</ListBucketResult>", "<NextContinuationToken>%s"
                            "</NextContinuationToken></ListBucketResult>" % escape(token))
        self.answer(response.status, data.encode("utf-8"), [("Content-Type", "application/xml")])

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        raw_path, _, raw_query = self.path.partition("?")
        headers = {k.lower(): v for k, v in self.headers.items()}
        refusal = check_signature(self.command, raw_path, raw_query, headers, body)
        if refusal:
            status, code, message, extra = refusal
            self.answer(status, error_xml(code, message, extra),
                        [("Content-Type", "application/xml")])
            return
        query_names = {p.partition("=")[0] for p in raw_query.split("&") if p}
        is_object = raw_path.strip("/").count("/") >= 1
        with FAULT_LOCK:
            fault = read_fault()
            if fault == "get-drop-once" and self.command == "GET" and is_object \
                    and not query_names:
                clear_fault()
                self.close_connection = True
                return
            if fault == "delete-403-once" and self.command == "DELETE" and is_object \
                    and not query_names:
                clear_fault()
                self.answer(403, error_xml("AccessDenied", "Access Denied"),
                            [("Content-Type", "application/xml")])
                return
        if fault == "copy-error-200" and "x-amz-copy-source" in headers:
            self.answer(200, error_xml("InternalError",
                                       "We encountered an internal error. Please try again."),
                        [("Content-Type", "application/xml")])
            return
        if fault == "complete-error-200" and self.command == "POST" and "uploadId" in query_names:
            self.answer(200, error_xml("InternalError",
                                       "We encountered an internal error. Please try again."),
                        [("Content-Type", "application/xml")])
            return
        if fault == "get-403" and self.command == "GET" and is_object and not query_names:
            self.answer(403, error_xml("AccessDenied", "Access Denied"),
                        [("Content-Type", "application/xml")])
            return
        if self.command == "GET" and "list-type" in query_names:
            made_up = self.listing_fault(fault, raw_query)
            if made_up is not None:
                if fault == "list-huge-chunked":
                    self.answer_chunked(200, made_up, [("Content-Type", "application/xml")])
                else:
                    self.answer(200, made_up, [("Content-Type", "application/xml")])
                return
            if fault in ("list-token-same", "list-token-cycle"):
                self.looping_listing(fault, raw_path, raw_query, body)
                return
        if fault == "list-500" and self.command == "GET" and "list-type" in query_names:
            self.answer(500, error_xml("InternalError", "We encountered an internal error."),
                        [("Content-Type", "application/xml")])
            return
        upstream = http.client.HTTPConnection("127.0.0.1", ARGS.upstream, timeout=60)
        forward = {k: v for k, v in self.headers.items() if k.lower() not in ("connection",)}
        upstream.request(self.command, self.path, body=body, headers=forward)
        response = upstream.getresponse()
        data = response.read()
        upstream.close()
        passed = [(k, v) for k, v in response.getheaders()
                  if k.lower() not in ("content-length", "transfer-encoding", "connection")]
        if fault == "cut-body" and self.command == "GET" and is_object and not query_names \
                and len(data) > 1:
            self.send_response(response.status)
            for name, value in passed:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.record(response.status)
            self.close_connection = True
            return
        if fault == "get-chunked" and self.command == "GET" and is_object and not query_names:
            self.answer_chunked(response.status, data, passed)
            return
        if self.command == "HEAD":
            self.send_response(response.status)
            for name, value in passed:
                self.send_header(name, value)
            self.send_header("Content-Length", response.getheader("Content-Length", "0"))
            self.end_headers()
            self.record(response.status)
            return
        self.answer(response.status, data, passed)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--fault-file", required=True)
    parser.add_argument("--log", required=True)
    ARGS = parser.parse_args()
    Server(("127.0.0.1", ARGS.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
