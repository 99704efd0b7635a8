"""The station's HTTP interface: JSON, and the changes as Server-Sent Events.

    GET  /api/slots                  every slot and its state
    GET  /api/slots/{slot}           one slot
    POST /api/slots/{slot}/start     {"label": "SN-0042"} (the body may be empty)
    POST /api/slots/{slot}/stop
    POST /api/slots/{slot}/retry     a failed slot again, with its label
    POST /api/retry                  every failed slot again
    GET  /api/summary                today's summary (UTC), through the records
    GET  /api/events                 the changes; Last-Event-ID gives what was missed

Every request names the station in its Host header (a page elsewhere that
a name was pointed at this machine cannot reach it); every change, and every
request from beyond loopback, carries the token (Authorization: Bearer). An
error is JSON {"error": reason} with its code. What a device, a label or a
modem said leaves as JSON data, never as markup.
"""

import asyncio
import hmac
import ipaddress
import json
import socket
import time

from aiohttp import web

from . import views
from .slot import Refused
from .replies import HEADERS, answer, refusal
from .station import Follower, frame

# A start's body is a label; nothing a client sends needs more.
MAX_BODY = 16 * 1024

def is_loopback(remote):
    try:
        return ipaddress.ip_address((remote or "").split("%")[0]).is_loopback
    except ValueError:
        return False


def host_names(listen_host, port, extra=(), own=None):
    """The Host headers that name this station: the address it listens on,
    loopback's names, its host name, and the names it is given
    (--host-name)."""
    own = socket.gethostname() if own is None else own
    names = {"localhost", "127.0.0.1", "::1"} | {n.lower() for n in extra}
    if own:
        names.add(own.lower())
    if listen_host not in ("", "0.0.0.0", "::"):
        names.add(listen_host.lower())
    allowed = set()
    for name in names:
        shown = "[%s]" % name if ":" in name else name
        allowed.add("%s:%d" % (shown, port))
        if port == 80:
            allowed.add(shown)
    return allowed


class Interface:
    def __init__(self, station, token, hosts, summary=None):
        self.station = station
        self.token = token.encode()
        self.hosts = hosts
        # () -> today's summary; called on a worker thread (it asks the records).
        self.summary = summary

    def app(self):
        app = web.Application(middlewares=[self.guard], client_max_size=MAX_BODY)
        r = app.router
        r.add_get("/api/slots", self.slots)
        r.add_get("/api/slots/{slot}", self.one)
        r.add_post("/api/slots/{slot}/start", self.start)
        r.add_post("/api/slots/{slot}/stop", self.stop)
        r.add_post("/api/slots/{slot}/retry", self.retry_one)
        r.add_post("/api/retry", self.retry_all)
        r.add_get("/api/summary", self.today)
        r.add_get("/api/events", self.events)
        views.install(app, self)  # the page, and the records it shows
        return app

    # -------------------------------------------------------- the rules

    def authorised(self, request):
        given = request.headers.get("Authorization", "")
        scheme, _, value = given.partition(" ")
        if scheme.lower() != "bearer" or not value.strip():
            return False
        return hmac.compare_digest(value.strip().encode(), self.token)

    @web.middleware
    async def guard(self, request, handler):
        host = request.headers.get("Host", "").lower()
        if host not in self.hosts:
            return refusal(421, "the Host header does not name this station")
        changes = request.method not in ("GET", "HEAD")
        if (changes or not is_loopback(request.remote)) and not self.authorised(request):
            return refusal(401, "no token or a wrong one (Authorization: Bearer TOKEN)",
                           **{"WWW-Authenticate": 'Bearer realm="tkw-station"'})
        length = request.content_length
        if length is not None and length > MAX_BODY:
            return refusal(413, "the body is larger than %d bytes" % MAX_BODY)
        try:
            return await handler(request)
        except Refused as why:
            return refusal(why.code, why.reason)
        except web.HTTPException as error:
            if error.status == 405:
                return refusal(405, "%s is not allowed here: a change is a POST"
                               % request.method, Allow=error.headers.get("Allow", ""))
            if error.status == 413:
                return refusal(413, "the body is larger than %d bytes" % MAX_BODY)
            if error.status >= 400:
                return refusal(error.status, error.reason)
            raise

    async def body(self, request):
        """The request's JSON object ({} for none)."""
        data = await request.read()
        if not data.strip():
            return {}
        try:
            body = json.loads(data)
        except (ValueError, UnicodeDecodeError):
            raise Refused(400, "the body is not JSON")
        if not isinstance(body, dict):
            raise Refused(400, "the body is not a JSON object")
        unknown = sorted(set(body) - {"label"})
        if unknown:
            raise Refused(400, "unknown field %s" % json.dumps(unknown[0]))
        return body

    # -------------------------------------------------------- calls

    async def slots(self, request):
        return answer(self.station.view())

    async def one(self, request):
        return answer(self.station.slot(request.match_info["slot"]).view())

    async def earlier(self, labels):
        """What the records say of these labels, asked on a worker thread:
        a slow database holds up no other call."""
        labels = [l for l in labels if l is not None]
        if not labels:
            return {}
        loop = asyncio.get_running_loop()
        ask = self.station.earlier_ok
        return await loop.run_in_executor(None, lambda: {l: ask(l) for l in labels})

    async def start(self, request):
        body = await self.body(request)
        name = request.match_info["slot"]
        label = self.station.startable(name, body.get("label"))
        earlier = await self.earlier([label])
        slot = self.station.start(name, label, earlier)
        return answer(slot.view(), 202)

    async def stop(self, request):
        await self.body(request)
        return answer(self.station.stop(request.match_info["slot"]).view(), 202)

    async def retry_one(self, request):
        await self.body(request)
        name = request.match_info["slot"]
        self.station.slot(name)
        earlier = await self.earlier(self.station.failed_labels(name))
        started = self.station.retry(name, earlier)
        return answer(started[0].view(), 202)

    async def retry_all(self, request):
        await self.body(request)
        earlier = await self.earlier(self.station.failed_labels())
        started = self.station.retry(earlier=earlier)
        return answer({"started": [s.name for s in started]}, 202)

    async def today(self, request):
        if self.summary is None:
            raise Refused(503, "no records")
        loop = asyncio.get_running_loop()
        try:
            groups = await loop.run_in_executor(None, self.summary)
        except Exception as error:  # the records' own reason, one line
            raise Refused(503, "the records cannot be read: %s" % str(error).splitlines()[0])
        return answer(groups)

    async def events(self, request):
        station = self.station
        response = web.StreamResponse(headers=dict(HEADERS, **{
            "Content-Type": "text/event-stream", "X-Accel-Buffering": "no"}))
        # HTTP/1.1 in chunks, said here so that the station's own writes
        # frame them alike; an HTTP/1.0 answer ends with its connection.
        chunked = request.version >= (1, 1)
        if chunked:
            response.enable_chunked_encoding()
        await response.prepare(request)
        # Sent up to the station's last change from here: what comes while
        # the first write waits is sent after it.
        follower = Follower(station, request.transport, chunked)
        try:
            missed = station.missed_since(request.headers.get("Last-Event-ID", "").strip())
            if missed is None:
                # The whole state, under the id of the last change it holds.
                await response.write(frame(station.last_id(), "state", station.view()))
            elif missed:
                await response.write(b"".join(data for _, _, data in missed))
            follower.last_sent = time.monotonic()
            if not station.closing:
                station.follow(follower)
                await follower.gone.wait()
        except ConnectionResetError:
            pass
        finally:
            follower.close()
        return response
