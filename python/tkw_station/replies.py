"""The interface's answers: JSON with the headers every answer carries, and
refusals as JSON with their reason and code. Apart from the interface so that
the page's calls (views) answer alike without importing it."""

from aiohttp import web

from .station import json_text

HEADERS = {"X-Content-Type-Options": "nosniff", "Cache-Control": "no-store",
           "Content-Security-Policy": "default-src 'none'; frame-ancestors 'none'",
           "Referrer-Policy": "no-referrer"}


def answer(data, status=200):
    return web.Response(text=json_text(data) + "\n", status=status,
                        content_type="application/json", headers=HEADERS)


def refusal(status, reason, **headers):
    response = answer({"error": reason, "code": status}, status)
    response.headers.update(headers)
    return response
