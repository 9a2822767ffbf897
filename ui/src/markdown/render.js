// The renderer of the small Markdown dialect the service writes answers in: fenced code with
// a keyword highlighter, "mermaid" diagrams, paragraphs, three levels of headings, the
// service's section markers, nested lists, bold and inline code, and a caret while streaming.
// Pure functions; every matcher is linear in its line. The output holds only p, br, strong,
// code, ul, ol, li, div, span, pre and img, with only class, start and a diagram's src.
import { isBlank, isWhiteSpaceUnit, skipWhiteSpace, trim } from '../state/chars.js'
import { t } from '../state/i18n.js'
import { isDiagramImage } from './diagram.js'
import { escapeHtml } from './escape.js'
import { highlightCode } from './highlight.js'
import { renderInline } from './inline.js'
import { sectionMarkerName } from './marker.js'

const sectionByMode = {
  solve: 'section.solution',
  fix: 'section.fixed',
  trace: 'section.trace',
  design: 'section.architecture',
}

const fence = '```'
const caret = '<span class="caret"></span>'

// A carriage return, alone or before a line feed, ends a line like a line feed.
export const normalizeLineEnds = (text) => text.replace(/\r\n?/g, '\n')

function defaultSectionKey(markdown, mode) {
  if (Object.hasOwn(sectionByMode, mode)) return sectionByMode[mode]
  return markdown.includes('===COMPLEXITY===') ? 'section.solution' : 'section.detailed'
}

// A code part: the language line before its first line feed and the code after it.
function readCodePart(part) {
  const lf = part.indexOf('\n')
  if (lf < 0) return { language: part, code: '' }
  return { language: trim(part.slice(0, lf)), code: part.slice(lf + 1) }
}

const withoutTrailingLf = (text) => (text.endsWith('\n') ? text.slice(0, -1) : text)

// Parts alternate text and code; a code part is closed unless it is the last part.
function fencedParts(markdown) {
  const parts = markdown.split(fence)
  return parts.map((text, i) => ({ text, code: i % 2 === 1, closed: i < parts.length - 1, last: i === parts.length - 1 }))
}

function diagramSourceOf(part) {
  if (!part.code || !part.closed) return null
  const { language, code } = readCodePart(part.text)
  return language === 'mermaid' ? withoutTrailingLf(code) : null
}

// The sources of every closed "mermaid" fence in order, duplicates included, blank ones left out.
export function collectDiagramSources(markdown) {
  const sources = []
  for (const part of fencedParts(normalizeLineEnds(markdown))) {
    const source = diagramSourceOf(part)
    if (source != null && !isBlank(source)) sources.push(source)
  }
  return sources
}

// The rendered answer as its top-level blocks, in order; joined, they are the answer's HTML.
export function renderAnswerBlocks(markdown, streaming = false, lookup = null, mode = '') {
  const text = normalizeLineEnds(markdown)
  const sectionKey = defaultSectionKey(text, mode)
  const out = []
  for (const part of fencedParts(text)) {
    if (!part.code) {
      renderTextPart(part.text, streaming && part.last, sectionKey, out)
      continue
    }
    const source = diagramSourceOf(part)
    if (source != null) {
      // A blank diagram is never requested, so it would wait for ever.
      out.push(renderDiagramBlock(isBlank(source) ? { status: 'error' } : (lookup?.(source) ?? { status: 'pending' })))
      continue
    }
    const { language, code } = readCodePart(part.text)
    if (isBlank(code) && !(part.last && streaming)) continue
    out.push(renderCodeBlock(language || 'code', withoutTrailingLf(code)))
  }
  return out
}

export function renderAnswerMarkdown(markdown, streaming = false, lookup = null, mode = '') {
  return renderAnswerBlocks(markdown, streaming, lookup, mode).join('')
}

export function renderTextPart(text, withCaret, sectionKey, out) {
  const before = out.length
  for (const block of text.split(/\n{2,}/)) if (!isBlank(block)) renderBlock(block, sectionKey, out)
  if (withCaret && out.length > before) out.push(caret)
}

// Line tests on a line's stripped form (its leading white space removed).
function matchHeading(s) {
  let hashes = 0
  while (hashes < s.length && s.charCodeAt(hashes) === 0x23) hashes += 1
  if (hashes < 1 || hashes > 6 || !isWhiteSpaceUnit(s.charCodeAt(hashes))) return null
  return { level: Math.min(hashes, 3), title: s.slice(skipWhiteSpace(s, hashes)) }
}

function matchBullet(s) {
  const c = s[0]
  if ((c !== '-' && c !== '*' && c !== '+') || !isWhiteSpaceUnit(s.charCodeAt(1))) return null
  return { ordered: false, text: s.slice(skipWhiteSpace(s, 1)) }
}

const isDigitUnit = (c) => c >= 0x30 && c <= 0x39

function matchNumbered(s) {
  let digits = 0
  while (digits < s.length && isDigitUnit(s.charCodeAt(digits))) digits += 1
  if (digits < 1 || (s[digits] !== '.' && s[digits] !== ')') || !isWhiteSpaceUnit(s.charCodeAt(digits + 1))) return null
  // The number as decimal digits without leading zeros: exact however long it is.
  const num = s.slice(0, digits).replace(/^0+/, '')
  return { ordered: true, num, text: s.slice(skipWhiteSpace(s, digits + 1)) }
}

export function renderBlock(block, sectionKey, out) {
  let items = []
  let paragraph = []
  const flushParagraph = () => {
    if (paragraph.length) out.push(`<p>${paragraph.map(renderInline).join('<br>')}</p>`)
    paragraph = []
  }
  const flushList = () => {
    if (items.length) out.push(...renderList(items))
    items = []
  }
  const head = (cls, inner) => {
    flushParagraph()
    flushList()
    out.push(`<p class="${cls}">${renderInline(inner)}</p>`)
  }
  for (const raw of block.split('\n')) {
    const line = raw.replaceAll('\t', '  ')
    if (isBlank(line)) continue
    const indent = skipWhiteSpace(line)
    const s = line.slice(indent)
    const heading = matchHeading(s)
    if (heading) {
      head(`answer-head answer-head--h${heading.level}`, heading.title)
      continue
    }
    const marker = sectionMarkerName(s)
    if (marker != null) {
      head('answer-head', sectionTitle(marker, sectionKey))
      continue
    }
    const item = matchBullet(s) ?? matchNumbered(s)
    if (item) {
      flushParagraph()
      items.push({ indent, ...item })
      continue
    }
    if (items.length && indent > items[items.length - 1].indent) {
      items[items.length - 1].text += ` ${s}`
      continue
    }
    flushList()
    paragraph.push(s)
  }
  flushParagraph()
  flushList()
}

export function sectionTitle(name, sectionKey) {
  const lower = trim(name).toLowerCase()
  const key = lower === 'detailed' ? sectionKey : `section.${lower}`
  const text = t(key)
  return text === key ? name : text
}

// Each list that begins at an item shallower than the one before follows as its own list.
export function renderList(items) {
  const lists = []
  let i = 0
  while (i < items.length) {
    const [html, next] = renderListLevel(items, i, items[i].indent)
    lists.push(html)
    i = next
  }
  return lists
}

// One level from items[start]: its HTML and the index of the first item it did not use.
export function renderListLevel(items, start, indent) {
  const first = items[start]
  const tag = first.ordered ? 'ol' : 'ul'
  const numbered = first.ordered && (first.num.length > 1 || first.num > '1')
  let html = numbered ? `<ol start="${first.num}">` : `<${tag}>`
  let i = start
  while (i < items.length && items[i].indent >= indent) {
    if (items[i].indent > indent) {
      const [nested, next] = renderListLevel(items, i, items[i].indent)
      html += nested
      i = next
      continue
    }
    html += `<li>${renderInline(items[i].text)}`
    i += 1
    if (i < items.length && items[i].indent > indent) {
      const [nested, next] = renderListLevel(items, i, items[i].indent)
      html += nested
      i = next
    }
    html += '</li>'
  }
  return [`${html}</${tag}>`, i]
}

export function renderCodeBlock(language, code) {
  return `<div class="codeblock"><div class="codeblock__head"><span class="codeblock__lang">${escapeHtml(language)}</span></div><pre>${highlightCode(code)}</pre></div>`
}

const note = (key) => `<div class="diagram diagram--note">${t(key)}</div>`

export function renderDiagramBlock(state) {
  if (state?.status === 'ok') return isDiagramImage(state.src) ? `<div class="diagram"><img src="${state.src}"></div>` : note('answer.diagramError')
  return state?.status === 'error' ? note('answer.diagramError') : note('answer.diagramLoading')
}
