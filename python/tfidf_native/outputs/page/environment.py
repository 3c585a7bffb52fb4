"""The Jinja2 environment the page is rendered in, and the files it inlines.

Every template escapes what it writes (autoescape on for all of them), and a
name that a template uses but is not given is an error (StrictUndefined).
What a `{{ ... }}` writes goes through `text` first: the escape that the page
has always used, html.escape's, which spells the quotes `&quot;` and `&#x27;`
(markupsafe, Jinja2's own, spells them `&#34;` and `&#39;`). `text` returns
markup, so autoescaping leaves it as it is; markup that the templates build
themselves (a macro's output, a `{% set %}` block) passes `text` unchanged.
The `e` and `escape` filters are `text` as well. Other filters that escape
with markupsafe (join or format mixing markup and text) are not used.
"""

from __future__ import annotations

import html
import re
from functools import cache
from importlib import resources

import jinja2
import jinja2.ext
import jinja2.nodes
from markupsafe import Markup

from tfidf_native.outputs import wording
from tfidf_native.outputs.page import figures

PACKAGE = __name__.rpartition(".")[0]  # the templates, the style and the script are its files


def text(value: object) -> Markup:
    """Any value as HTML text: characters that UTF-8 cannot carry (a file
    name's undecodable bytes) shown as backslash escapes, then escaped;
    markup is kept as it is."""
    if hasattr(value, "__html__"):
        return Markup(value)
    carried = str(value).encode("utf-8", "backslashreplace").decode("utf-8")
    return Markup(html.escape(carried, quote=True))


@jinja2.pass_eval_context
def finalize(_: jinja2.nodes.EvalContext, value: object) -> Markup:
    # Taking the evaluation context keeps Jinja2 from escaping constants
    # with markupsafe at compile time: constants go through `text` too.
    return text(value)


# A line break, with the indentation around it and any blank lines after it.
LINE_BREAK = re.compile(r"[ \t]*\n[ \t\n]*")
# Beside these a line break of a template vanishes; anywhere else it is a space.
MARKUP_ENDS = (">", "%}", "#}")
MARKUP_STARTS = ("<", "{%", "{#")


class JoinedLines(jinja2.ext.Extension):
    """Templates are written over many lines for reading, and the page is
    mostly one line: a line break of a template (with the indentation
    around it) vanishes next to markup or a statement (`>`, `%}` or `#}`
    before it, `<`, `{%` or `{#` after it) and at either end of the
    template, and reads as one space inside text. Text that runs into a tag
    with a space between them keeps both on one line; an expression whose
    output follows the one on the line before without a space starts with
    `{{-`. The page's own line breaks are written `{{ "\\n" }}`."""

    def preprocess(self, source: str, name: str | None, filename: str | None = None) -> str:
        def joined(match: re.Match[str]) -> str:
            start, end = match.span()
            if (start == 0 or end == len(source) or source.endswith(MARKUP_ENDS, 0, start)
                    or source.startswith(MARKUP_STARTS, end)):
                return ""
            return " "

        return LINE_BREAK.sub(joined, source)


def make_environment() -> jinja2.Environment:
    environment = jinja2.Environment(
        loader=jinja2.PackageLoader(PACKAGE, "templates"),
        autoescape=True, undefined=jinja2.StrictUndefined, finalize=finalize,
        extensions=[JoinedLines], auto_reload=False)
    environment.filters.update(e=text, escape=text, exact=wording.exact,
                               json_text=figures.json_text, anchor=figures.anchor)
    environment.globals.update(wording=wording)
    return environment


ENVIRONMENT = make_environment()


@cache
def inlined(name: str) -> Markup:
    """A file of the package (its style or its script), to be written into
    the page as it is."""
    return Markup((resources.files(PACKAGE) / name).read_text(encoding="utf-8"))
