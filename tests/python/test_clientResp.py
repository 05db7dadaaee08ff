"""The Redis transport's protocol client, vela.usd.client.resp, against a
real redis-server of the test's own: every reply type through both readers
(hiredis's and the pure-Python one), error replies, replies read in
pieces, a server that drops the connection in the middle of a reply, and
the URL forms (password, user, database, Unix socket, TLS, RESP3)."""

import os
import shutil
import socket
import subprocess
import threading
import time
import uuid
from urllib.parse import quote

import pytest

from vela.usd.client import resp
from vela.usd.client.redisTransport import RedisTransport
from vela.usd.client.transport import ChannelTrimmed, TransportError

pytestmark = pytest.mark.skipif(shutil.which("redis-server") is None,
                                reason="redis-server is not installed")

try:
    import hiredis
except ImportError:
    hiredis = None

_Readers = [pytest.param(resp.PurePythonReader, id="pure"),
            pytest.param(resp.Reader, id="hiredis",
                         marks=pytest.mark.skipif(hiredis is None, reason="no hiredis"))]

_Password = "s3cr@t/:x"


def _FreePort():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A redis-server on a loopback port and a Unix socket, with a
    password and a second user, DEBUG allowed from loopback."""

    def __init__(self, directory, *extra):
        self.directory = str(directory)
        self.port = _FreePort()
        self.socket = os.path.join(self.directory, "redis.sock")
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1",
             "--unixsocket", self.socket, "--unixsocketperm", "700",
             "--dir", self.directory, "--save", "", "--appendonly", "no",
             "--enable-debug-command", "local", "--requirepass", _Password,
             "--user", "alice", "on", ">wonder", "~*", "&*", "+@all", "--loglevel", "warning",
             *extra],
            stdout=subprocess.DEVNULL)
        self.url = "redis://:%s@127.0.0.1:%d/0" % (quote(_Password, safe=""), self.port)
        deadline = time.monotonic() + 20
        while True:
            try:
                if self.Connect().Execute("PING") == b"PONG":
                    break
            except (OSError, resp.ReplyError):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("redis-server did not start")
                time.sleep(0.05)

    def Connect(self, url=None, **options):
        return resp.Connection(url or self.url, **options)

    def Stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=20)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    running = Server(tmp_path_factory.mktemp("resp"))
    yield running
    running.Stop()


def _Key():
    return "resp-" + uuid.uuid4().hex[:8]


# ------------------------------------------------------------ reply types

# (protocol, DEBUG PROTOCOL's type, the value read). DEBUG PROTOCOL sends
# one reply of each type the protocol has.
_Replies = [
    (2, "string", b"Hello World"),
    (2, "integer", 12345),
    (2, "double", b"3.141"),
    (2, "bignum", b"1234567999999999999999999999999999999"),
    (2, "null", None),
    (2, "array", [0, 1, 2]),
    (2, "set", [0, 1, 2]),
    (2, "map", [0, 0, 1, 1, 2, 0]),
    (2, "verbatim", b"This is a verbatim\nstring"),
    (2, "true", 1),
    (2, "false", 0),
    (3, "string", b"Hello World"),
    (3, "integer", 12345),
    (3, "double", 3.141),
    (3, "bignum", b"1234567999999999999999999999999999999"),
    (3, "null", None),
    (3, "array", [0, 1, 2]),
    (3, "set", [0, 1, 2]),
    (3, "map", {0: False, 1: True, 2: False}),
    (3, "verbatim", b"This is a verbatim\nstring"),
    (3, "true", True),
    (3, "false", False),
    # An out-of-band push comes before the reply; the connection skips it.
    (3, "push", b"Some real reply following the push reply"),
]


def _ProtocolUrl(server, protocol):
    return server.url + ("?protocol=3" if protocol == 3 else "")


@pytest.mark.parametrize("reader", _Readers)
@pytest.mark.parametrize("readSize", [1, 7, 1 << 16])
def test_every_reply_type_reads_as_its_python_value(server, reader, readSize):
    # Read whole, and a byte or a few at a time: the same values.
    for protocol in (2, 3):
        rows = [row for row in _Replies if row[0] == protocol]
        connection = server.Connect(_ProtocolUrl(server, protocol), reader=reader,
                                    readSize=readSize)
        payload = b"".join(resp.PackCommand("DEBUG", "PROTOCOL", kind) for _, kind, _ in rows)
        replies = connection.Exchange(payload, len(rows))
        for (_, kind, expected), got in zip(rows, replies):
            assert (got, type(got)) == (expected, type(expected)), (protocol, kind)
        connection.Close()


def test_the_pure_reader_skips_an_attribute_for_the_reply_it_describes(server):
    # hiredis 3 hands an attribute over as a reply of its own; the server
    # sends none but to DEBUG PROTOCOL.
    connection = server.Connect(_ProtocolUrl(server, 3), reader=resp.PurePythonReader)
    assert connection.Execute("DEBUG", "PROTOCOL", "attrib") == \
        b"Some real reply following the attribute"
    reader = resp.PurePythonReader()
    reader.feed(b"*2\r\n|1\r\n+k\r\n+v\r\n:7\r\n|0\r\n:8\r\n")
    assert reader.gets() == [7, 8] and reader.gets() is False


@pytest.mark.parametrize("reader", _Readers)
def test_stream_and_hash_replies_read_in_pieces_are_those_read_whole(server, reader):
    key = _Key()
    whole = server.Connect()
    ids = [whole.Execute("XADD", key, "*", "f", os.urandom(size)) for size in (0, 1, 300000, 5)]
    whole.Execute("HSET", key + ":h", "a", b"\r\n" * 1000, "b", "")
    commands = [("XRANGE", key, "-", "+"), ("XREAD", "COUNT", 10, "STREAMS", key, "0"),
                ("HGETALL", key + ":h"), ("XREAD", "STREAMS", key, ids[-1])]
    payload = b"".join(resp.PackCommand(*command) for command in commands)
    expected = whole.Exchange(payload, len(commands))
    assert expected[-1] is None and len(expected[0]) == 4
    for readSize in (1, 3, 4096):
        pieces = server.Connect(reader=reader, readSize=readSize)
        assert pieces.Exchange(payload, len(commands)) == expected
    whole.Execute("DEL", key, key + ":h")


# ------------------------------------------------------------ errors

@pytest.mark.parametrize("reader", _Readers)
def test_an_error_reply_leaves_the_other_replies_of_an_exchange_readable(server, reader):
    key = _Key()
    connection = server.Connect(reader=reader)
    payload = b"".join(resp.PackCommand(*command) for command in (
        ("SET", key, "text"), ("INCR", key), ("NOSUCHCOMMAND",), ("GET", key)))
    ok, notNumber, unknown, value = connection.Exchange(payload, 4)
    assert (ok, value) == (b"OK", b"text")
    assert isinstance(notNumber, resp.ReplyError) and "not an integer" in str(notNumber)
    assert isinstance(unknown, resp.ReplyError) and str(unknown).startswith("ERR unknown")
    with pytest.raises(resp.ReplyError, match="WRONGTYPE"):
        connection.Execute("XADD", key, "*", "f", "x")
    assert connection.Execute("DEL", key) == 1


# Bytes no server sends, that both readers refuse.
_Malformed = [b"?x\r\n", b"$-2\r\n", b":abc\r\n", b":1\n\r\n", b"*-2\r\n", b"$abc\r\n",
              b"*x\r\n", b"#x\r\n", b",abc\r\n", b"(12a\r\n", b"_x\r\n", b"=2\r\nab\r\n"]


@pytest.mark.parametrize("reader", _Readers)
def test_malformed_replies_raise_ProtocolError(reader):
    for data in _Malformed:
        parser = reader()
        parser.feed(data)
        with pytest.raises(resp.ProtocolError):
            parser.gets()
    # What only the pure reader checks: the CRLF after a bulk string, and
    # a line that never ends.
    for data in (b"$3\r\nabcX\r\n", b"+" + b"x" * 70000):
        parser = resp.PurePythonReader()
        parser.feed(data)
        with pytest.raises(resp.ProtocolError):
            parser.gets()


def test_an_exchange_cut_short_leaves_no_reply_behind_for_the_next(server):
    # An exception between two replies (an interrupt, say) drops the
    # connection: the second reply must not answer the next exchange.
    class StopsOnce(resp.PurePythonReader):
        stopped = False

        def __init__(self, notEnoughData):
            super().__init__(notEnoughData)
            self.none = notEnoughData

        def gets(self):
            reply = super().gets()
            if reply is not self.none and not StopsOnce.stopped:
                StopsOnce.stopped = True
                raise KeyboardInterrupt
            return reply

    connection = server.Connect(reader=StopsOnce)
    with pytest.raises(KeyboardInterrupt):
        connection.Exchange(resp.PackCommand("ECHO", "one") + resp.PackCommand("ECHO", "two"), 2)
    assert not connection.connected
    assert connection.Execute("ECHO", "three") == b"three"


def _KillWhen(server, *marks):
    # Kills the client whose CLIENT LIST line has every mark, once there is
    # one (its command running or run last).
    def Kill():
        control = server.Connect()
        while True:
            lines = control.Execute("CLIENT", "LIST").splitlines()
            found = [line for line in lines if all(mark in line.split() for mark in marks)]
            if found:
                break
            time.sleep(0.01)
        clientId = found[0].split()[0].split(b"=")[1]
        control.Execute("CLIENT", "KILL", "ID", clientId)
    thread = threading.Thread(target=Kill)
    thread.start()
    return thread


@pytest.mark.parametrize("reader", _Readers)
def test_a_server_that_closes_mid_reply_raises_ConnectionLost_and_the_next_exchange_reconnects(
        server, reader):
    key = _Key()
    server.Connect().Execute("SET", key, b"v" * (32 << 20))
    # Sixteen bytes a receive: the server has sent part of the value, and
    # the socket buffers more, when it drops the connection.
    connection = server.Connect(reader=reader, readSize=16)
    killer = _KillWhen(server, b"id=%d" % connection.Execute("CLIENT", "ID"), b"cmd=get")
    with pytest.raises(resp.ConnectionLost):
        connection.Execute("GET", key)
    killer.join()
    assert not connection.connected
    assert connection.Execute("STRLEN", key) == 32 << 20
    assert connection.Execute("DEL", key) == 1


def test_a_transport_whose_connection_drops_during_a_blocking_read_reads_again(server):
    channel = _Key()
    transport = RedisTransport(server.url)
    first = transport.Append(channel, b"first")
    killer = _KillWhen(server, b"cmd=xread", b"flags=b")
    writer = threading.Thread(target=lambda: (killer.join(), RedisTransport(server.url).Append(
        channel, b"second")))
    writer.start()
    entries, _ = transport.Read(channel, first, blockMs=30000)
    writer.join()
    assert [data for _, data in entries] == [b"second"]
    assert transport.reconnects == 1
    transport.Delete(channel)


# ------------------------------------------------------------ packing

_Packed = [
    (("PING",), b"*1\r\n$4\r\nPING\r\n"),
    ((b"GET", "k\u00e9y"), b"*2\r\n$3\r\nGET\r\n$4\r\nk\xc3\xa9y\r\n"),
    (("SET", "k", b""), b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n"),
    (("INCRBY", "k", -12), b"*3\r\n$6\r\nINCRBY\r\n$1\r\nk\r\n$3\r\n-12\r\n"),
    (("INCRBYFLOAT", "k", 0.5), b"*3\r\n$11\r\nINCRBYFLOAT\r\n$1\r\nk\r\n$3\r\n0.5\r\n"),
    (("SET", "k", memoryview(b"\r\n")), b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$2\r\n\r\n\r\n"),
    (("SET", "k", bytearray(b"ab")), b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$2\r\nab\r\n"),
]


def test_commands_pack_as_arrays_of_bulk_strings():
    for args, packed in _Packed:
        assert resp.PackCommand(*args) == packed, args
    for bad in (True, None, [1]):
        with pytest.raises(TypeError):
            resp.PackCommand("SET", "k", bad)
    with pytest.raises(ValueError):
        resp.PackCommand()


# ------------------------------------------------------------ addresses

def test_url_forms_reach_the_database_and_user_they_name(server):
    password = quote(_Password, safe="")
    forms = [
        ("redis://:%s@127.0.0.1:%d/2" % (password, server.port), 2),
        ("redis://alice:wonder@127.0.0.1:%d?db=3" % server.port, 3),
        ("redis://default:%s@localhost:%d/4?socket_timeout=5" % (password, server.port), 4),
        ("redis://127.0.0.1:%d/5?password=%s&health_check_interval=10"
         % (server.port, password), 5),
        ("unix://:%s@%s?db=6" % (password, server.socket), 6),
        ("unix://alice:wonder@%s" % server.socket, 0),
    ]
    key = _Key()
    for url, db in forms:
        connection = resp.Connection(url)
        assert connection.Execute("CLIENT", "INFO").split(b" db=")[1].split()[0] == b"%d" % db
        connection.Execute("SET", key, url)
        connection.Close()
    for url, db in forms:
        check = server.Connect()
        check.Execute("SELECT", db)
        assert check.Execute("DEL", key) in (0, 1)


def test_a_refused_password_raises_TransportError_without_retrying(server):
    transport = RedisTransport("redis://:wrong@127.0.0.1:%d/0" % server.port, retryFor=30)
    with pytest.raises(TransportError, match="AUTH"):
        transport.Append("scene", b"frame")
    assert transport.reconnects == 0


def test_urls_read_as_redis_py_reads_them():
    connection = pytest.importorskip("redis.connection")
    urls = ["redis://localhost", "redis://h:7000/3", "redis://:pw@h/1", "redis://u:p%40w@h:1/0",
            "redis://h/2?db=5", "redis://[::1]:6380/1", "rediss://h:6380/0",
            "unix:///tmp/r.sock?db=2", "unix://u:p@/tmp/r.sock", "REDIS://h:1/"]
    for url in urls:
        theirs = connection.parse_url(url)
        ours = resp.ParseUrl(url)
        assert (ours.host if ours.path is None else None) == theirs.get(
            "host", None if ours.path else "localhost"), url
        assert ours.port == theirs.get("port", 6379) and ours.path == theirs.get("path"), url
        assert ours.db == theirs.get("db", 0), url
        assert (ours.username, ours.password) == (theirs.get("username"),
                                                  theirs.get("password")), url
        assert ours.tls == (theirs.get("connection_class") is connection.SSLConnection), url
    for bad in ("http://h", "redis:h", "redis://h:99999", "redis://h?nosuch=1",
                "redis://h?db=x", "redis://h?protocol=4", "redis://h?ssl_cert_reqs=maybe", ""):
        with pytest.raises(ValueError):
            resp.ParseUrl(bad)


def test_a_transport_speaking_resp3_reads_what_one_speaking_resp2_wrote(server):
    channel = _Key()
    two = RedisTransport(server.url)
    three = RedisTransport(server.url + "?protocol=3")
    ids = [two.Append(channel, b"frame%d" % i) for i in range(3)]
    appended, entries, cursor, trimmed = three.AppendAndRead(channel, [b"mine"], ids[0])
    assert [data for _, data in entries] == [b"frame1", b"frame2", b"mine"]
    assert trimmed is None and cursor == appended[0]
    three.PutSnapshot(channel, ids[1], b"snapshot")
    assert three.GetSnapshot(channel) == (ids[1], b"snapshot")
    three.Trim(channel, ids[1])
    assert three.HasPosition(channel, ids[0]) and three.HasPosition(channel, ids[2])
    with pytest.raises(ChannelTrimmed):
        three.Read(channel, "0")
    assert three.Read(channel, cursor) == ([], cursor)
    three.Delete(channel)


def _MakeCertificate(directory):
    key, cert = os.path.join(directory, "key.pem"), os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return key, cert


@pytest.mark.skipif(shutil.which("openssl") is None, reason="no openssl to make a certificate")
def test_rediss_urls_speak_tls_and_check_the_certificate(tmp_path):
    key, cert = _MakeCertificate(str(tmp_path))
    port = _FreePort()
    tls = Server(tmp_path, "--tls-port", str(port), "--tls-cert-file", cert,
                 "--tls-key-file", key, "--tls-ca-cert-file", cert, "--tls-auth-clients", "no")
    try:
        password = quote(_Password, safe="")
        for url in ("rediss://:%s@localhost:%d/1?ssl_ca_certs=%s" % (password, port, cert),
                    "rediss://:%s@127.0.0.1:%d/1?ssl_cert_reqs=none" % (password, port)):
            connection = resp.Connection(url)
            assert connection.Execute("PING") == b"PONG"
            connection.Close()
        # Neither a certificate nobody vouches for, nor plain text to a TLS
        # port, gets a reply.
        untrusted = RedisTransport("rediss://:%s@localhost:%d/0" % (password, port), retryFor=0)
        with pytest.raises(TransportError, match="certificate"):
            untrusted.Append("scene", b"frame")
        plain = RedisTransport("redis://:%s@127.0.0.1:%d/0" % (password, port), retryFor=0)
        with pytest.raises(TransportError):
            plain.Append("scene", b"frame")
    finally:
        tls.Stop()


def test_a_cursor_past_the_end_is_refused_however_the_read_is_made(server):
    # A read that appends, waits or neither checks the cursor its own way;
    # all refuse one past the last entry and take one at it.
    channel = _Key()
    transport = RedisTransport(server.url)
    last = transport.Append(channel, b"first")
    past = "99999999999999-0"
    reads = [lambda cursor: transport.Read(channel, cursor),
             lambda cursor: transport.Read(channel, cursor, blockMs=1),
             lambda cursor: transport.AppendAndRead(channel, [b"more"], cursor)[1:3]]
    for read in reads:
        with pytest.raises(TransportError, match="past the last entry"):
            read(past)
    # The append went in all the same.
    (last, data), = transport.Read(channel, last)[0]
    assert data == b"more"
    assert transport.Read(channel, last) == ([], last)
    assert transport.Read(channel, last, blockMs=1) == ([], last)
    entries, cursor = reads[2](last)
    assert [data for _, data in entries] == [b"more"] and cursor == entries[-1][0]
    transport.Delete(channel)
