"""A lean client of the Redis protocol (RESP2, and RESP3 on request), for
the Redis transport.

A pull is one round trip of a few commands, many times a second, so the
transport packs its commands itself and hands them to ``Connection`` as
bytes; ``Connection.Exchange`` sends them and returns that many replies,
parsed by hiredis's reader when hiredis is installed and by this module's
``PurePythonReader`` otherwise (the same values either way).

Replies come back as Python values: simple and bulk strings as bytes,
integers as int, nulls as None, arrays and sets as lists, maps as dicts,
doubles as float, booleans as bool, big numbers as their digits (bytes),
verbatim strings without their format prefix, and error replies as
``ReplyError`` instances (returned, not raised, so that one failed command
of several leaves the others readable). Out-of-band pushes are skipped,
and so are attributes by the pure reader (hiredis 3 hands an attribute
over as a reply of its own; the server sends none to the commands the
transport uses).

A connection is made on the first exchange and again after one that
failed: any socket error, a server that closes the connection, or a reply
that does not parse raises ``ConnectionLost`` (an OSError) and drops the
socket with whatever was half read, so that the next exchange starts
clean. Its subclass ``TlsRefused`` says that making the connection again
will fail again: the server's certificate failed verification, the server
refused this client's certificate (or wanted one), or the TLS files could
not be read. A new connection that fails before the server said
anything is probed once with the other protocol: a ``redis://`` URL aimed
at a TLS port, or ``rediss://`` at a plain one, raises ``TlsRefused``
saying so instead of being retried. ``ParseUrl`` reads the URL forms
redis-py's ``from_url`` reads.

A URL may carry a password: ``MaskUrl`` is the form of it that may be
shown (in a log line, an exception, a report), and everything here that
shows a URL or an address shows that form.
"""

import re
import socket
import ssl
import threading
from typing import Any, Callable, Dict, List, Optional, Union
from urllib.parse import parse_qs, unquote, unquote_plus, urlparse

__all__ = ["Address", "Connection", "ConnectionLost", "MaskUrl", "PackCommand", "ParseUrl",
           "ProtocolError", "PurePythonReader", "Push", "ReplyError", "Reader", "TlsRefused"]

_Arg = Union[bytes, bytearray, memoryview, str, int, float]


class ReplyError(Exception):
    """An error reply of the server (``-ERR ...``); str() is its text."""


class Push(list):
    """An out-of-band message of RESP3 (``>``): a connection skips them,
    since none answers a command."""


class ConnectionLost(ConnectionError):
    """The connection failed: it could not be made, a send or receive
    failed, the server closed it, or its replies could not be read."""


class ProtocolError(ConnectionLost):
    """What the server sent is not the Redis protocol."""


class TlsRefused(ConnectionLost):
    """A connection that cannot be made however often it is tried: the
    server's certificate failed verification, the server refused this
    client's certificate or wanted one, the client's TLS files could not
    be read, or the URL's scheme does not match the server (a
    ``redis://`` URL aimed at a TLS port, ``rediss://`` at a plain one)."""


class _Closed(ConnectionLost):
    """The server closed the connection."""


# ---------------------------------------------------------------- packing

def _ArgBytes(arg: _Arg) -> bytes:
    if isinstance(arg, bytes):
        return arg
    if isinstance(arg, str):
        return arg.encode("utf-8")
    if isinstance(arg, (bytearray, memoryview)):
        return bytes(arg)
    if isinstance(arg, bool):
        raise TypeError("a command argument is bytes, text or a number, not a bool")
    if isinstance(arg, (int, float)):
        return repr(arg).encode("ascii")
    raise TypeError("a command argument is bytes, text or a number, not %s"
                    % type(arg).__name__)


def PackCommand(*args: _Arg) -> bytes:
    """One command as the server reads it: an array of bulk strings (text
    as UTF-8, numbers in decimal)."""
    if not args:
        raise ValueError("a command has a name")
    parts = [b"*%d\r\n" % len(args)]
    for arg in args:
        data = _ArgBytes(arg)
        parts.append(b"$%d\r\n" % len(data))
        parts.append(data)
        parts.append(b"\r\n")
    return b"".join(parts)


# ---------------------------------------------------------------- reading

# What _Element gives besides a value: not all bytes there yet, a container
# opened, an attribute read (to skip).
_Incomplete = object()
_Opened = object()
_Attribute = object()
# Longest line (a type byte, a number or a simple string) read before the
# reader gives up on a server that never ends it.
_MaxLine = 1 << 16
# Longest bulk string and array accepted (the server's own default limit
# on a bulk string is 512 MB).
_MaxLength = 1 << 32
_Integer = re.compile(rb"-?[0-9]+")


class PurePythonReader:
    """Parses replies from bytes fed in pieces, as hiredis's Reader does
    and under its method names: ``feed(data)``, then ``gets()`` until it
    returns notEnoughData (no whole reply yet; False unless told
    otherwise, which a RESP3 false reply cannot be told from). Malformed
    input raises ProtocolError; the reader is then spent."""

    def __init__(self, notEnoughData: Any = False) -> None:
        """An empty reader."""
        self._notEnoughData = notEnoughData
        self._buffer = bytearray()
        self._pos = 0
        # Containers being filled, innermost last: [kind, remaining, items].
        self._stack: List[List[Any]] = []

    def feed(self, data: Union[bytes, bytearray, memoryview], offset: int = 0,
             length: int = -1) -> None:
        """Adds bytes read from the server (data[offset:offset + length])."""
        view = memoryview(data)
        self._buffer += view[offset:] if length < 0 else view[offset:offset + length]

    def gets(self) -> Any:
        """The next whole reply, or notEnoughData when more bytes are
        needed."""
        while True:
            value = self._Element()
            if value is _Incomplete:
                self._Compact()
                return self._notEnoughData
            if value is _Opened:
                continue
            while True:
                if not self._stack:
                    self._Compact()
                    return value
                top = self._stack[-1]
                if top[0] != b"|":
                    top[2].append(value)
                top[1] -= 1
                if top[1]:
                    break
                value = self._Close(self._stack.pop())
                if value is _Attribute:
                    # What an attribute describes follows it, in its place.
                    break

    def _Compact(self) -> None:
        if self._pos == len(self._buffer):
            self._buffer.clear()
            self._pos = 0
        elif self._pos > 65536:
            del self._buffer[:self._pos]
            self._pos = 0

    def _Line(self) -> Any:
        # The text after the type byte, up to CRLF; the cursor past CRLF.
        buffer = self._buffer
        end = buffer.find(b"\r\n", self._pos + 1)
        if end < 0:
            if len(buffer) - self._pos > _MaxLine:
                raise ProtocolError("a reply line of more than %d bytes" % _MaxLine)
            return _Incomplete
        line = bytes(buffer[self._pos + 1:end])
        return line, end + 2

    def _Length(self, line: bytes, allowNull: bool) -> int:
        if not _Integer.fullmatch(line):
            raise ProtocolError("bad length %r in a reply" % line[:40])
        length = int(line)
        if length < (-1 if allowNull else 0) or length > _MaxLength:
            raise ProtocolError("length %d out of range in a reply" % length)
        return length

    def _Element(self) -> Any:
        # One element at the cursor: a value, _Opened when a container was
        # pushed, _Incomplete when the bytes are not all there.
        buffer = self._buffer
        if self._pos >= len(buffer):
            return _Incomplete
        kind = bytes(buffer[self._pos:self._pos + 1])
        found = self._Line()
        if found is _Incomplete:
            return _Incomplete
        line, after = found
        if kind in (b"$", b"!", b"="):
            length = self._Length(line, allowNull=kind == b"$")
            if length < 0:
                self._pos = after
                return None
            if len(buffer) - after < length + 2:
                return _Incomplete
            if buffer[after + length:after + length + 2] != b"\r\n":
                raise ProtocolError("a bulk string not ended by CRLF")
            data = bytes(buffer[after:after + length])
            self._pos = after + length + 2
            if kind == b"$":
                return data
            if kind == b"!":
                return ReplyError(data.decode("utf-8", "replace"))
            if len(data) < 4 or data[3:4] != b":":
                raise ProtocolError("a verbatim string without its format")
            return data[4:]
        self._pos = after
        if kind == b"+":
            return line
        if kind == b"-":
            return ReplyError(line.decode("utf-8", "replace"))
        if kind == b":":
            if not _Integer.fullmatch(line):
                raise ProtocolError("bad integer %r in a reply" % line[:40])
            return int(line)
        if kind == b"_":
            if line:
                raise ProtocolError("a null with content")
            return None
        if kind == b"#":
            if line not in (b"t", b"f"):
                raise ProtocolError("bad boolean %r in a reply" % line[:40])
            return line == b"t"
        if kind == b",":
            try:
                return float(line.decode("ascii"))
            except (UnicodeDecodeError, ValueError):
                raise ProtocolError("bad double %r in a reply" % line[:40]) from None
        if kind == b"(":
            if not _Integer.fullmatch(line):
                raise ProtocolError("bad big number %r in a reply" % line[:40])
            return line
        if kind in (b"*", b"~", b">", b"%", b"|"):
            count = self._Length(line, allowNull=kind in (b"*", b"%", b"~"))
            if count < 0:
                return None
            if kind in (b"%", b"|"):
                count *= 2
            if count == 0:
                value = self._Close([kind, 0, []])
                return _Opened if value is _Attribute else value
            self._stack.append([kind, count, []])
            return _Opened
        raise ProtocolError("unknown reply type %r" % kind)

    def _Close(self, frame: List[Any]) -> Any:
        kind, _, items = frame
        if kind == b"|":
            return _Attribute
        if kind == b">":
            return Push(items)
        if kind != b"%":
            return items
        try:
            return {items[i]: items[i + 1] for i in range(0, len(items), 2)}
        except TypeError:
            raise ProtocolError("a map whose key is not a string or number") from None


try:
    import hiredis as _hiredis
except ImportError:  # the pure reader serves alike
    _hiredis = None
_Pushes = (Push, getattr(_hiredis, "PushNotification", Push))


def Reader(notEnoughData: Any = False) -> Any:
    """A new reply reader: hiredis's when hiredis is installed (error
    replies as ReplyError, malformed input raising ProtocolError), else a
    PurePythonReader; gets() returns notEnoughData while no reply is
    whole."""
    if _hiredis is not None:
        return _hiredis.Reader(protocolError=ProtocolError, replyError=ReplyError,
                               notEnoughData=notEnoughData)
    return PurePythonReader(notEnoughData)


# ---------------------------------------------------------------- addresses

def _Bool(value: str) -> bool:
    lowered = value.lower()
    if lowered in ("", "0", "f", "false", "n", "no"):
        return False
    if lowered in ("1", "t", "true", "y", "yes"):
        return True
    raise ValueError(value)


# Query options of a URL: the ones that change how this client connects,
# and redis-py's connection-pool and retry tuning, which means nothing to
# a single connection and is accepted as it is.
_Options = {
    "db": int,
    "username": str,
    "password": str,
    "socket_timeout": float,
    "socket_connect_timeout": float,
    "socket_keepalive": _Bool,
    "protocol": int,
    "ssl_cert_reqs": str,
    "ssl_ca_certs": str,
    "ssl_ca_path": str,
    "ssl_certfile": str,
    "ssl_keyfile": str,
    "ssl_password": str,
    "ssl_check_hostname": _Bool,
    "ssl_min_version": int,
    "ssl_ciphers": str,
}
_Ignored = {"socket_read_size", "retry_on_timeout", "retry_on_error", "max_connections",
            "health_check_interval", "timeout", "legacy_responses", "client_name"}
_CertReqs = {"none": ssl.CERT_NONE, "optional": ssl.CERT_OPTIONAL,
             "required": ssl.CERT_REQUIRED}


_Mask = "***"


def MaskUrl(url: Any) -> str:
    """url as it may be shown: the password of its user part and the value
    of every query option whose name ends in ``password`` (``password=``,
    ``ssl_password=``) replaced by ``***``, the user kept
    (``redis://alice:***@host:6379/0``). Text that does not read as a URL
    is masked all the same, a password with a ``/``, ``?`` or ``#`` left
    unquoted included, and may lose more than the password then."""
    text = url if isinstance(url, str) else repr(url)
    scheme, sep, rest = text.partition("://")
    if not sep:
        scheme, rest = "", text
    else:
        scheme += sep
    # The user part ends at the last '@' before the query; failing that
    # (a '?' in the password), at the last '@' of all.
    query = rest.find("?")
    at = rest.rfind("@", 0, query if query >= 0 else len(rest))
    if at < 0:
        at = rest.rfind("@")
    if at >= 0:
        user, colon, _ = rest[:at].partition(":")
        shown = user + ":" + _Mask if colon else user
        rest = shown + rest[at:]
        query = rest.find("?", len(shown))
    if query >= 0:
        options = rest[query + 1:].split("&")
        for i, option in enumerate(options):
            name, equals, _ = option.partition("=")
            if equals and unquote_plus(name).lower().endswith("password"):
                options[i] = name + "=" + _Mask
        rest = rest[:query + 1] + "&".join(options)
    return scheme + rest


class Address:
    """Where a server is and how to talk to it, as read from a URL; its
    repr shows no password."""

    def __init__(self) -> None:
        """localhost:6379, database 0, no password, no TLS, RESP2."""
        self.host = "localhost"
        self.port = 6379
        self.path: Optional[str] = None  # a Unix socket instead of host and port
        self.db = 0
        self.username: Optional[str] = None
        self.password: Optional[str] = None
        self.tls = False
        self.protocol = 2
        self.options: Dict[str, Any] = {}

    def __repr__(self) -> str:
        where = self.path if self.path is not None else "%s:%d" % (self.host, self.port)
        user = " as %s" % self.username if self.username else ""
        return "Address(%s%s, db %d%s)" % ("tls " if self.tls else "", where, self.db, user)


def ParseUrl(url: str) -> Address:
    """The Address of ``redis://[[user]:password@]host[:port][/db]``,
    ``rediss://`` (the same over TLS) or ``unix://[[user]:password@]/path``,
    with the query options redis-py reads (``?db=``, ``socket_timeout``,
    ``protocol``, ``ssl_cert_reqs`` and the other ``ssl_*`` options). An
    unknown scheme, option or value raises ValueError (whose message
    shows the URL masked)."""
    if not isinstance(url, str) or not url.lower().startswith(
            ("redis://", "rediss://", "unix://")):
        raise ValueError("a Redis URL starts with redis://, rediss:// or unix://: %s"
                         % MaskUrl(url))
    parts = urlparse(url)
    address = Address()
    for name, values in parse_qs(parts.query).items():
        if name in _Ignored:
            continue
        parse = _Options.get(name)
        if parse is None:
            raise ValueError("unknown option %r in Redis URL" % name)
        try:
            address.options[name] = parse(values[0])
        except ValueError:
            raise ValueError("invalid value for %r in Redis URL" % name) from None
    if parts.username:
        address.username = unquote(parts.username)
    if parts.password:
        address.password = unquote(parts.password)
    scheme = parts.scheme.lower()
    if scheme == "unix":
        if not parts.path:
            raise ValueError("a unix:// URL names its socket: %s" % MaskUrl(url))
        address.path = unquote(parts.path)
    else:
        if parts.hostname:
            address.host = unquote(parts.hostname)
        try:
            if parts.port is not None:
                address.port = parts.port
        except ValueError:
            raise ValueError("bad port in Redis URL %s" % MaskUrl(url)) from None
        if parts.path and "db" not in address.options:
            try:
                address.db = int(unquote(parts.path).replace("/", ""))
            except ValueError:
                pass
        address.tls = scheme == "rediss"
    address.db = address.options.pop("db", address.db)
    # As redis-py has it: the URL's user and password win over the query's.
    address.username = address.username or address.options.pop("username", None)
    address.password = address.password or address.options.pop("password", None)
    address.options.pop("username", None)
    address.options.pop("password", None)
    address.protocol = address.options.pop("protocol", 2)
    if address.protocol not in (2, 3):
        raise ValueError("protocol %d in Redis URL: this client speaks 2 and 3"
                         % address.protocol)
    if address.options.get("ssl_cert_reqs", "required").lower() not in _CertReqs:
        raise ValueError("ssl_cert_reqs is none, optional or required")
    return address


# ---------------------------------------------------------------- connection

# What a connection's reader gives while no reply is whole.
_NoReply = object()


class Connection:
    """One connection to the server at url (made on first use). Exchanges
    are serialised by a lock, so threads may share it."""

    def __init__(self, url: str, connectTimeout: Optional[float] = 2.0,
                 readSize: int = 1 << 16, reader: Callable[[Any], Any] = Reader) -> None:
        """A connection to the server at url, not made yet; connectTimeout
        applies unless the URL names socket_connect_timeout. readSize is the
        most one receive takes; reader(notEnoughData) makes the reply reader
        of each new socket. A URL that does not read raises ValueError.
        display is the URL as it may be shown (MaskUrl's)."""
        self.address = ParseUrl(url)
        self.display = MaskUrl(url)
        self._connectTimeout = self.address.options.get("socket_connect_timeout",
                                                        connectTimeout)
        self._timeout = self.address.options.get("socket_timeout")
        self._readSize = readSize
        self._newReader = reader
        self._sock: Optional[socket.socket] = None
        self._reader: Any = None
        # Whether the server has sent anything on this socket.
        self._answered = False
        self._lock = threading.Lock()

    @property
    def connected(self) -> bool:
        """Whether a socket is open."""
        return self._sock is not None

    def _Open(self) -> socket.socket:
        address = self.address
        if address.path is not None:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.settimeout(self._connectTimeout)
                sock.connect(address.path)
            except BaseException:
                sock.close()
                raise
        else:
            sock = socket.create_connection((address.host, address.port), self._connectTimeout)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if address.options.get("socket_keepalive"):
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        if address.tls:
            try:
                try:
                    context = self._TlsContext()
                except (OSError, ValueError) as error:
                    raise TlsRefused("cannot set up TLS: %s" % error) from error
                try:
                    sock = context.wrap_socket(sock, server_hostname=address.host)
                except ssl.SSLCertVerificationError as error:
                    raise TlsRefused("the server's certificate failed verification: %s"
                                     % error.verify_message) from error
                except ssl.SSLError as error:
                    if "ALERT" not in (error.reason or ""):
                        self._RefuseIfPlain(error)
                        raise
                    raise TlsRefused("the server refused the TLS handshake: %s"
                                     % error) from error
                except OSError as error:
                    # A server that never answers the handshake (it waits
                    # for a command line) or drops it.
                    self._RefuseIfPlain(error)
                    raise
            except BaseException:
                sock.close()
                raise
        sock.settimeout(self._timeout)
        return sock

    def _Speaks(self, tls: bool) -> bool:
        # Whether the server at the address answers a new connection in
        # TLS (a handshake it completes or refuses with an alert), or
        # else in plain Redis protocol (any reply to a PING). A plain
        # server never answers a handshake: the probe waits a second at
        # most.
        address = self.address
        if address.path is not None:
            return False
        try:
            sock = socket.create_connection((address.host, address.port),
                                            min(self._connectTimeout or 1.0, 1.0))
        except OSError:
            return False
        try:
            if tls:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                try:
                    context.wrap_socket(sock, server_hostname=address.host).close()
                except ssl.SSLError as error:
                    return "ALERT" in (error.reason or "")
                return True
            sock.sendall(b"*1\r\n$4\r\nPING\r\n")
            return sock.recv(1) in (b"+", b"-")
        except OSError:
            return False
        finally:
            sock.close()

    def _RefuseIfPlain(self, error: OSError) -> None:
        # A TLS handshake that failed without the server's word: a plain
        # server is told apart by answering a PING.
        if self._Speaks(tls=False):
            raise TlsRefused("the server at %s:%d speaks plain Redis, not TLS: use a redis:// "
                             "URL (%s)" % (self.address.host, self.address.port,
                                           error)) from error

    def _SchemeRefusal(self, error: OSError, answered: bool) -> Optional[TlsRefused]:
        # A plain connection that the server closed before saying anything:
        # a TLS port does so with the bytes of a command (a server going
        # away at that moment refuses the probe's connection too).
        address = self.address
        if address.tls or address.path is not None or answered or \
                not isinstance(error, (_Closed, ConnectionResetError, BrokenPipeError)):
            return None
        if not self._Speaks(tls=True):
            return None
        return TlsRefused("the server at %s:%d speaks TLS: use a rediss:// URL"
                          % (address.host, address.port))

    def _TlsContext(self) -> ssl.SSLContext:
        options = self.address.options
        context = ssl.create_default_context()
        verify = _CertReqs[options.get("ssl_cert_reqs", "required").lower()]
        # A certificate not asked for has no host name to match.
        context.check_hostname = verify != ssl.CERT_NONE and bool(
            options.get("ssl_check_hostname", True))
        context.verify_mode = verify
        if "ssl_ca_certs" in options or "ssl_ca_path" in options:
            context.load_verify_locations(options.get("ssl_ca_certs"), options.get("ssl_ca_path"))
        if "ssl_certfile" in options:
            context.load_cert_chain(options["ssl_certfile"], options.get("ssl_keyfile"),
                                    options.get("ssl_password"))
        if "ssl_min_version" in options:
            context.minimum_version = ssl.TLSVersion(options["ssl_min_version"])
        if "ssl_ciphers" in options:
            context.set_ciphers(options["ssl_ciphers"])
        return context

    def _Connect(self) -> None:
        # The socket, then AUTH, HELLO and SELECT in one round trip; an
        # error reply to any of them raises ReplyError with no connection.
        try:
            sock = self._Open()
        except TlsRefused as error:
            raise TlsRefused("cannot connect to %r: %s" % (self.address, error)) from error
        except OSError as error:
            raise ConnectionLost("cannot connect to %r: %s" % (self.address, error)) from error
        self._sock, self._reader = sock, self._newReader(_NoReply)
        self._answered = False
        address = self.address
        commands = []
        if address.password is not None:
            commands.append(("AUTH", address.username, address.password)
                            if address.username else ("AUTH", address.password))
        if address.protocol == 3:
            commands.append(("HELLO", "3"))
        if address.db:
            commands.append(("SELECT", address.db))
        if not commands:
            return
        replies = self._Send(b"".join(PackCommand(*command) for command in commands),
                             len(commands))
        for command, reply in zip(commands, replies):
            if isinstance(reply, ReplyError):
                self._Drop()
                raise ReplyError("%s: %s" % (command[0], reply))

    def _Drop(self) -> None:
        sock, self._sock, self._reader = self._sock, None, None
        if sock is not None:
            try:
                sock.close()
            except OSError:
                pass

    def _Send(self, payload: bytes, count: int) -> List[Any]:
        sock = self._sock
        assert sock is not None
        try:
            sock.sendall(payload)
            replies: List[Any] = []
            reader = self._reader
            while len(replies) < count:
                reply = reader.gets()
                if reply is _NoReply:
                    chunk = sock.recv(self._readSize)
                    if not chunk:
                        raise _Closed("the server closed the connection")
                    self._answered = True
                    reader.feed(chunk)
                elif not isinstance(reply, _Pushes):
                    replies.append(reply)
            return replies
        except OSError as error:
            answered = self._answered
            self._Drop()
            refused = self._TlsRefusal(error, answered) or self._SchemeRefusal(error, answered)
            if refused is not None:
                raise refused from error
            if isinstance(error, ConnectionLost):
                raise
            raise ConnectionLost(str(error) or type(error).__name__) from error
        except BaseException:
            # Whatever stopped the exchange (an interrupt, a reply hiredis
            # cannot make a value of), the replies still due would answer
            # the next one: the socket goes with them.
            self._Drop()
            raise

    def _TlsRefusal(self, error: OSError, answered: bool) -> Optional[TlsRefused]:
        # A TLS server that refuses a client's certificate says so with an
        # alert, or (TLS 1.3, as redis-server does when the alert is not
        # read in time) closes the connection after the handshake, before
        # any reply: a server going away at that very moment is far rarer
        # than a certificate it will not take.
        if not self.address.tls:
            return None
        reason = (getattr(error, "reason", None) or "") if isinstance(error, ssl.SSLError) else ""
        closed = not answered and isinstance(error, (ssl.SSLEOFError, _Closed))
        if "ALERT" not in reason and not closed:
            return None
        about = ("it refused this client's certificate" if "ssl_certfile" in self.address.options
                 else "it wants a client certificate (ssl_certfile and ssl_keyfile)")
        if "ALERT" in reason:
            if "CERTIFICATE" not in reason and "UNKNOWN_CA" not in reason:
                return TlsRefused("the server ended the TLS session: %s" % error)
            return TlsRefused("the server ended the TLS session: %s (%s)" % (about, error))
        return TlsRefused("the server closed the TLS connection before its first reply: "
                          + about)

    def Exchange(self, payload: bytes, count: int) -> List[Any]:
        """Sends payload (count packed commands) and returns their count
        replies, error replies as ReplyError values. Connects first when
        needed; a failure raises ConnectionLost (TlsRefused when connecting
        again cannot help, or, while connecting, the ReplyError of a
        refused AUTH or SELECT)."""
        with self._lock:
            if self._sock is None:
                self._Connect()
            return self._Send(payload, count)

    def Execute(self, *args: _Arg) -> Any:
        """One command's reply; an error reply raises ReplyError."""
        (reply,) = self.Exchange(PackCommand(*args), 1)
        if isinstance(reply, ReplyError):
            raise reply
        return reply

    def Close(self) -> None:
        """Closes the socket; the next exchange connects again."""
        with self._lock:
            self._Drop()
