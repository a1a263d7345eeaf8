#!/usr/bin/env python3
"""Fills bench/nginx.conf.in from the daemon's captured clientOS reply, so that
nginx answers with the same body and, where nginx allows, the same headers.

    nginx_conf.py TEMPLATE REPLY_FILE PREFIX LISTEN > nginx.conf

Content-Length is nginx's own (it counts the same body); Server cannot be set
without a module nginx-light lacks. Both are left out of the added headers.
"""
import sys

# Headers nginx writes itself; the rest are added with add_header.
OWN = {"content-length", "content-type", "server", "date", "connection"}


def quoted(text):
    """The text as an nginx double-quoted string: escapes for the characters
    its parser reads specially. A "$" would start a variable, which no escape
    prevents in a return text, so such a body is refused."""
    if "$" in text:
        sys.exit("nginx_conf.py: the reply body holds a '$', which nginx would expand")
    return (text.replace("\\", "\\\\").replace('"', '\\"').replace("\r", "\\r")
            .replace("\n", "\\n").replace("\t", "\\t"))


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    template, reply_path, prefix, listen = sys.argv[1:]
    reply = open(reply_path, "rb").read().decode("utf-8")
    head, separator, body = reply.partition("\r\n\r\n")
    if not separator or not head.startswith("HTTP/1.1 200 "):
        sys.exit("nginx_conf.py: the captured reply is not a complete 200 reply")
    content_type = "text/xml"
    headers = []
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        value = value.strip()
        if name.lower() == "content-type":
            content_type = value
        elif name.lower() not in OWN:
            headers.append('      add_header %s "%s";' % (name, quoted(value)))
    text = open(template).read()
    for key, value in (("@PREFIX@", prefix), ("@LISTEN@", listen),
                       ("@CONTENT_TYPE@", content_type), ("@HEADERS@", "\n".join(headers)),
                       ("@BODY@", quoted(body))):
        text = text.replace(key, value)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
