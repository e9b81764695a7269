// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { bodyOf, excerptParts, imageType, isImagePath, linkAction, percentDecode, renderNote } from "./render";

const PIXEL = "data:image/png;base64,iVBORw0KGgo=";

// Hostile notes: nothing of what they try may reach the page.
const HOSTILE: Array<[string, string, RegExp]> = [
  ["script tag", "<script>alert(1)</script>", /<script|alert/i],
  ["script in a paragraph", "text <script src=https://evil.test/x.js></script>", /<script|evil\.test/i],
  ["event handler", '<img src=x onerror="alert(1)">', /onerror|alert/i],
  ["event handler on a div", '<div onmouseover="steal()">hover</div>', /onmouseover|steal/i],
  ["javascript link", "[click](javascript:alert(1))", /javascript:/i],
  ["javascript link in html", '<a href="JaVaScRiPt:alert(1)">x</a>', /javascript:/i],
  ["entity-encoded javascript link", '<a href="&#106;avascript:alert(1)">x</a>', /javascript:|alert/i],
  ["data html link", "[x](data:text/html;base64,PHNjcmlwdD4=)", /data:text/i],
  ["vbscript link", '<a href="vbscript:msgbox(1)">x</a>', /vbscript/i],
  ["remote image", "![x](https://evil.test/track.png)", /evil\.test.*src|src="https:/i],
  ["protocol-relative image", "![x](//evil.test/track.png)", /src="\/\//i],
  ["remote image in html", '<img src="http://evil.test/p.gif">', /src="http/i],
  ["srcset", `<img src="${PIXEL}" srcset="https://evil.test/a.png 2x">`, /srcset|evil/i],
  ["iframe", '<iframe src="https://evil.test"></iframe>', /<iframe|evil/i],
  ["object", '<object data="https://evil.test/x.swf"></object>', /<object|evil/i],
  ["style tag", "<style>body{background:url(https://evil.test/x)}</style>", /<style|evil/i],
  ["style attribute", '<p style="background:url(https://evil.test/x)">x</p>', /style=|evil/i],
  ["form", '<form action="https://evil.test"><button>go</button></form>', /<form|<button|evil/i],
  ["svg with script", "<svg><script>alert(1)</script></svg>", /<svg|<script|alert/i],
  ["meta refresh", '<meta http-equiv="refresh" content="0;url=https://evil.test">', /<meta|evil/i],
  ["base tag", '<base href="https://evil.test/">', /<base|evil/i],
  ["link tag", '<link rel="stylesheet" href="https://evil.test/x.css">', /<link|evil/i],
  ["video poster", '<video poster="https://evil.test/p.png"></video>', /<video|evil/i],
  ["target blank", '<a href="https://ok.test" target="_blank">x</a>', /target=/i],
];

describe("note preview", () => {
  it.each(HOSTILE)("drops %s", (_name, markdown, forbidden) => {
    expect(renderNote(markdown)).not.toMatch(forbidden);
  });

  it("keeps ordinary markdown", () => {
    const html = renderNote("# Title\n\nSome **bold** and `code`.\n\n- a\n- b\n\n[site](https://example.test/)");
    expect(html).toContain("<h1>Title</h1>");
    expect(html).toContain("<strong>bold</strong>");
    expect(html).toContain("<code>code</code>");
    expect(html).toContain("<li>a</li>");
    expect(html).toContain('href="https://example.test/"');
  });

  it("turns wiki links into note links, with or without a label", () => {
    const html = renderNote("See [[Other Note]] and [[plan|the plan]].");
    expect(html).toContain('<a href="#wiki:Other%20Note" class="wikilink">Other Note</a>');
    expect(html).toContain('<a href="#wiki:plan" class="wikilink">the plan</a>');
  });

  it("leaves unfinished and empty wiki links as text", () => {
    expect(renderNote("[[open and [[]] here")).not.toContain("wikilink");
  });

  it("shows attachments through the resolver and inline data images as they are", () => {
    const html = renderNote(`![a](attachments/1-a.png) ![b](${PIXEL}) ![c](attachments/missing.png)`, (src) =>
      src === "attachments/1-a.png" ? PIXEL : null,
    );
    expect(html.match(/src="data:image\/png/g)).toHaveLength(2);
    expect(html).toContain('data-blocked="attachments/missing.png"');
  });

  it("never asks the resolver for a remote image", () => {
    const asked: string[] = [];
    renderNote("![x](https://evil.test/a.png)", (src) => {
      asked.push(src);
      return PIXEL;
    });
    expect(asked).toEqual([]);
  });

  it("does not take an svg data URL from the resolver", () => {
    const html = renderNote("![x](attachments/a.svg)", () => "data:image/svg+xml;base64,PHN2Zz4=");
    expect(html).not.toContain("svg+xml");
  });
});

describe("preview links", () => {
  it.each([
    ["#wiki:Other%20Note", { kind: "note", target: "Other Note" }],
    ["#note:my%20note", { kind: "note", target: "my note" }],
    ["#note:100%", { kind: "note", target: "100%" }],
    ["https://example.test/", { kind: "web", url: "https://example.test/" }],
    ["mailto:a@b.test", { kind: "web", url: "mailto:a@b.test" }],
    ["#top", { kind: "none" }],
    [null, { kind: "none" }],
  ])("%s", (href, action) => {
    expect(linkAction(href)).toEqual(action);
  });

  it("decodes percent escapes byte by byte", () => {
    expect(percentDecode("caf%C3%A9%2x%")).toBe("café%2x%");
  });
});

describe("search excerpts", () => {
  it("splits marks from text and never reads the rest as markup", () => {
    expect(excerptParts("a <b>x</b> <mark>hit</mark> then <mark>two</mark>")).toEqual([
      { text: "a <b>x</b> ", marked: false },
      { text: "hit", marked: true },
      { text: " then ", marked: false },
      { text: "two", marked: true },
    ]);
    expect(excerptParts("open <mark>never closed")).toEqual([{ text: "open <mark>never closed", marked: false }]);
  });
});

describe("front matter", () => {
  it.each([
    ["---\ntitle: A\ntags: [x]\n---\nbody\n", "body\n"],
    ["---\r\ntitle: A\r\n---\r\nbody", "body"],
    ["---\ntitle: A\n\nno closing line", "---\ntitle: A\n\nno closing line"],
    ["text\n---\nmore\n---\n", "text\n---\nmore\n---\n"],
    ["---\n---\nempty block", "---\n---\nempty block"],
  ])("%j shows %j", (text, body) => {
    expect(bodyOf(text)).toBe(body);
  });
});

describe("images given as files", () => {
  it.each([
    ["/home/u/Pictures/Shot.PNG", true],
    ["/tmp/b.jpeg", true],
    ["/tmp/notes.txt", false],
    ["/tmp/drawing.svg", false],
  ])("%s is an image to attach: %s", (path, yes) => {
    expect(isImagePath(path)).toBe(yes);
  });

  it.each([
    ["/a/b.PNG", "image/png"],
    ["/a/b.jpg", "image/jpeg"],
    ["x.webp", "image/webp"],
  ])("%s is %s", (path, type) => {
    expect(imageType(path)).toBe(type);
  });
});
