import { URL as NodeURL, fileURLToPath } from 'node:url'
import { Worker } from 'node:worker_threads'
import { beforeEach, describe, expect, it } from 'vitest'
import {
  blockHtml,
  collectDiagramSources,
  createRenderMemo,
  highlightCode,
  isDrawnAtNoSize,
  renderAnswerBlocks,
  renderAnswerMarkdown,
  sectionMarkerName,
  svgDataUrl,
} from '../../src/markdown/index.js'
import { setLocale } from '../../src/state/index.js'

beforeEach(() => setLocale('en'))

const render = (md, streaming = false, lookup = null, mode = '') => renderAnswerMarkdown(md, streaming, lookup, mode)
const caret = '<span class="caret"></span>'
const code = (lang, inner) =>
  `<div class="codeblock"><div class="codeblock__head"><span class="codeblock__lang">${lang}</span></div><pre>${inner}</pre></div>`
const loading = '<div class="diagram diagram--note">rendering diagram…</div>'
const unavailable = '<div class="diagram diagram--note">diagram unavailable</div>'

describe('renderer', () => {
  it.each([
    ['the empty text', '', false, ''],
    ['the empty text while streaming', '', true, ''],
    ['one line while streaming', 'Hello', true, `<p>Hello</p>${caret}`],
    ['one line', 'Hello', false, '<p>Hello</p>'],
    ['two lines', 'a\nb', false, '<p>a<br>b</p>'],
    ['a blank line between', 'a\n\nb', false, '<p>a</p><p>b</p>'],
    ['a line of spaces between', 'a\n   \nb', false, '<p>a<br>b</p>'],
    ['leading blanks dropped, trailing kept', '  a  \n\tb', false, '<p>a  <br>b</p>'],
    ['heads of three levels', '# One\n## Two\n#### Four', false,
      '<p class="answer-head answer-head--h1">One</p><p class="answer-head answer-head--h2">Two</p><p class="answer-head answer-head--h3">Four</p>'],
    ['seven "#" or none blank', '####### x\n#x', false, '<p>####### x<br>#x</p>'],
    ['closing "#" stay in the title', '## a ##', false, '<p class="answer-head answer-head--h2">a ##</p>'],
    ['a marker naming BRIEF', '=== BRIEF ===', false, '<p class="answer-head">Brief</p>'],
    ['a marker without a text', '==Next steps==', false, '<p class="answer-head">Next steps</p>'],
    ['a marker of DETAILED', '==DETAILED==', false, '<p class="answer-head">Detailed</p>'],
    ['DETAILED beside COMPLEXITY', '==DETAILED==\n===COMPLEXITY===', false,
      '<p class="answer-head">Solution</p><p class="answer-head">Complexity</p>'],
    ['items 3 and 4', '3. a\n4. b', false, '<ol dir="auto" start="3"><li>a</li><li>b</li></ol>'],
    ['items 1 and 2 apart', '1. a\n\n2) b', false, '<ol dir="auto"><li>a</li></ol><ol dir="auto" start="2"><li>b</li></ol>'],
    ['a bullet joins a numbered level', '1. a\n- b', false, '<ol dir="auto"><li>a</li><li>b</li></ol>'],
    ['a nested bullet', '- a\n  - b\n- c', false, '<ul dir="auto"><li>a<ul dir="auto"><li>b</li></ul></li><li>c</li></ul>'],
    ['a continuation line', '- a\n  more', false, '<ul dir="auto"><li>a more</li></ul>'],
    ['a paragraph after a list', '- a\nb', false, '<ul dir="auto"><li>a</li></ul><p>b</p>'],
    ['a shallower item starts another list', '  - a\n- b', false, '<ul dir="auto"><li>a</li></ul><ul dir="auto"><li>b</li></ul>'],
    ['a level that ends inside a deeper one', '- a\n    - b\n  - c', false,
      '<ul dir="auto"><li>a<ul dir="auto"><li>b</li></ul></li><ul dir="auto"><li>c</li></ul></ul>'],
    ['markup shown literally', '<b> & "x" \'y\'', false, '<p>&lt;b&gt; &amp; &quot;x&quot; &#39;y&#39;</p>'],
    ['bold and code', '**a** `b` `**c**`', false, '<p><strong>a</strong> <code>b</code> <code><strong>c</strong></code></p>'],
    ['an empty pair of backticks', '``x` y', false, '<p>`<code>x</code> y</p>'],
    ['a direction control marked in inline code only', '\u202Ea `b\u202E**c\u2066**`', false,
      '<p>\u202Ea <code>b<span class="bidi-mark">U+202E</span><strong>c<span class="bidi-mark">U+2066</span></strong></code></p>'],
    ['six backticks', '``````', false, ''],
    ['a fence just opened while streaming', 'Text\n```py', true, `<p>Text</p>${code('py', '')}`],
    ['an empty open fence while streaming', '```', true, code('code', '')],
    ['a blank language still arriving', '``` ', true, code('code', '')],
    ['a language still arriving, trimmed', '```py ', true, code('py', '')],
    ['a closed blank fence', '```js\n  \n```', false, ''],
    ['a fence without its close', '```js\nx = 1\n', false, code('js', 'x = 1')],
    ['an open mermaid fence', '```mermaid\ngraph', true, code('mermaid', 'graph')],
    ['a closed blank mermaid fence', 'a\n```mermaid\n\n```', false, `<p>a</p>${unavailable}`],
    ['a one-line mermaid fence', '```mermaid```', false, unavailable],
    ['a caret after the last text', 'a\n```x\ny\n```\nb', true, `<p>a</p>${code('x', 'y')}<p>b</p>${caret}`],
  ])('%s', (_, md, streaming, html) => {
    expect(render(md, streaming)).toBe(html)
  })

  it('titles sections by the task mode and the interface language', () => {
    expect(render('==DETAILED==', false, null, 'design')).toBe('<p class="answer-head">Architecture</p>')
    expect(render('==DETAILED==', false, null, 'fix')).toBe('<p class="answer-head">Fixed code</p>')
    setLocale('ru')
    expect(render('=== BRIEF ===')).toBe('<p class="answer-head">Кратко</p>')
  })

  it('shows a diagram by its state: pending, an image once drawn, a note on failure', () => {
    const md = 'x\n```mermaid\ngraph LR\n```\n'
    const states = { pending: { status: 'pending' }, error: { status: 'error' } }
    expect(render(md, false, () => states.pending)).toBe(`<p>x</p>${loading}`)
    expect(render(md, false, () => undefined)).toBe(`<p>x</p>${loading}`)
    expect(render(md, false, () => states.error)).toBe(`<p>x</p>${unavailable}`)
    const src = svgDataUrl('<svg xmlns="http://www.w3.org/2000/svg"><text>Схема</text></svg>')
    expect(render(md, false, () => ({ status: 'ok', src }))).toBe(`<p>x</p><div class="diagram"><img src="${src}"></div>`)
    // Anything but an image of SVG is refused.
    expect(render(md, false, () => ({ status: 'ok', src: 'javascript:alert(1)' }))).toBe(`<p>x</p>${unavailable}`)
    const lookups = []
    render(md, false, (s) => lookups.push(s))
    expect(lookups).toEqual(['graph LR'])
  })

  it('keeps the image data of Cyrillic text intact', () => {
    const svg = '<svg><text>Диаграмма</text></svg>'
    const src = svgDataUrl(svg)
    const bytes = Uint8Array.from(atob(src.slice(src.indexOf(',') + 1)), (c) => c.charCodeAt(0))
    expect(new TextDecoder().decode(bytes)).toBe(svg)
  })

  it.each([
    ['no width and height', '<svg xmlns="http://www.w3.org/2000/svg" width="0" height="0"/>', true],
    ['a height of 0 px in apostrophes', "<svg height='0px' width='5'>", true],
    ['a width of 0.0 after a value holding ">"', '<svg data-x="a>b"\n  width = "0.0">', true],
    ['a size of its own', '<svg width="10" height="100%" viewBox="0 0 0 0"><rect width="0"/></svg>', false],
    ['a zero size inside a comment before the root', '<?xml version="1.0"?><!-- <svg width="0"> --><!DOCTYPE svg><svg width="4">', false],
    ['no size at all', '<svg>', false],
    ['no root', '<!-- <svg width="0">', false],
  ])('tells a drawing of no size: %s', (_, svg, none) => {
    expect(isDrawnAtNoSize(svg)).toBe(none)
  })

  it('collects the sources of closed mermaid fences, duplicates in, blank and open ones out', () => {
    const md = '```mermaid\nA\n```\n```mermaid\n \n```\n```mermaid\nA\n```\n```js\nB\n```\n```mermaid\nC'
    expect(collectDiagramSources(md)).toEqual(['A', 'A'])
  })

  it('reads CRLF and lone CR as line feeds, in the text and in its diagrams', () => {
    const md = '# Head\n\n- a\n  - b\n\n```mermaid\ngraph\nA-->B\n```\n\n=== BRIEF ===\nend\n'
    for (const ends of ['\r\n', '\r']) {
      const other = md.replaceAll('\n', ends)
      expect(render(other)).toBe(render(md))
      expect(collectDiagramSources(other)).toEqual(collectDiagramSources(md))
    }
  })

  it('gives top-level blocks that join to the whole HTML', () => {
    const md = 'a\n\n- b\n\n```js\nc\n```\nd'
    const blocks = renderAnswerBlocks(md, true)
    expect(blocks).toHaveLength(5)
    expect(blocks.map(blockHtml).join('')).toBe(render(md, true))
  })
})

// A text rendered as it grows, with one memo throughout, renders at every step exactly as
// the whole text does: the blocks the memo settled never differ from a fresh render.
describe('rendering a growing text', () => {
  const corpus = {
    'blocks of every kind': [
      '# Head', '', 'A paragraph with **bold** and `code`,', 'and a second line.', '', '', '',
      '=== BRIEF ===', '- a', '  - nested', '    continued', '- b', '', '  - a list after a blank line',
      '3. three', '4) four', '', '\t- a tab', ' \u2028 ', 'after white space', '####### no head',
    ].join('\n'),
    'fences of every kind': [
      'Text before ```py', 'def f(x): # c', "    return 'ok'", '``` and after', '', '```', '```', '``````', '',
      '```js', '  ', '```', '````', 'four backticks', '```mermaid', 'graph LR; a-->b', '```', 'tail',
      '```mermaid', '', '```', '```mermaid', 'graph TD; a-->b', '```', '```mermaid', 'still open',
    ].join('\n'),
    'a late COMPLEXITY retitles DETAILED': '==DETAILED==\ntext\n\n- item\n\n```\ncode\n```\n\n===COMPLEXITY===\nO(n)\n\n==DETAILED==\n',
    'CR LF, lone CR and multi-byte characters': 'Один\r\n\r\n- два 😀\r\n  - три\r\r```mermaid\r\ngraph 😀\r\n```\r\n\r\nконец 🧩\r',
    'blank lines inside a list': '- a\n \n  - b\n\n\n\n- c\n\n1. d\n\n\n2. e\n\nend',
    'a long code block, closed, and one left open': [
      'Before.', '```python', 'class Bucket:', '    def take(self): # one "token"', "        return 'ok' if self.n else None", '', '   ',
      ...Array.from({ length: 40 }, (_, i) => `\t${i % 4 ? 'x' : 'def'} f${i}(n): "${i}" # ${i % 3 ? 'def' : "it's"}`),
      '``not a fence', '```', 'After.', '```js', '', 'open();', '',
    ].join('\n'),
    'a long list: nested, numbered, continued, ended and begun again': [
      ...Array.from({ length: 40 }, (_, i) => `${' '.repeat([0, 2, 4, 2, 6, 0, 4][i % 7])}${i % 3 ? '-' : `${i}.`} item **${i}** \`c\``),
      '  continued item', '      deeper continued', '- back', '  - in', 'a paragraph line', '- a new list', '    - deep first', '  - then shallower', '- last',
    ].join('\n'),
    'a long paragraph, then a heading': [
      ...Array.from({ length: 40 }, (_, i) => `Line ${i} with **bold ${i}** and \`code\`${i % 9 ? '' : ' **unclosed'}`),
      '# Head', 'more', '  indented more',
    ].join('\n'),
  }
  const pending = { status: 'pending' }
  const drawn = { status: 'ok', src: svgDataUrl('<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>') }

  // Token lengths from a fixed seed: every cut of one character, and longer runs.
  function tokensOf(text, longest, seed = 7) {
    let state = seed
    const tokens = []
    for (let at = 0; at < text.length; ) {
      state = (state * 1103515245 + 12345) % 2147483648
      const size = 1 + (state % longest)
      tokens.push(text.slice(at, at + size))
      at += size
    }
    return tokens
  }

  // A growing block's parts are final: a later render has the same ones in the same places.
  function expectPartsKept(blocks, seen) {
    for (const block of blocks) {
      if (typeof block === 'string') continue
      const before = seen.get(block) ?? []
      expect(before.every((part, i) => block.parts[i] === part), 'a final part changed').toBe(true)
      seen.set(block, block.parts.slice())
      expectPartsKept([...block.parts.slice(before.length), ...block.tail], seen)
    }
  }

  // Streams the tokens; at each step compares the memo's render with a whole one, with the
  // diagrams' states changing as the stream goes on.
  function stream(tokens, { step = () => {}, memo = createRenderMemo(), start = '' } = {}) {
    const states = new Map()
    const lookup = (source) => states.get(source)
    const seen = new WeakMap()
    let text = start
    tokens.forEach((token, i) => {
      text += token
      step(i, states)
      for (const source of collectDiagramSources(text)) if (!states.has(source)) states.set(source, pending)
      if (i % 5 === 2) for (const source of states.keys()) states.set(source, i % 2 ? drawn : { status: 'error' })
      const streaming = i < tokens.length - 1
      const blocks = renderAnswerBlocks(text, streaming, lookup, '', memo)
      expect(blocks.map(blockHtml).join(''), JSON.stringify(text)).toBe(render(text, streaming, lookup))
      expectPartsKept(blocks, seen)
      expect(collectDiagramSources(text, memo)).toEqual(collectDiagramSources(text))
    })
    return memo
  }

  for (const [name, text] of Object.entries(corpus))
    it(`${name}, in tokens of one character and of up to 40`, () => {
      stream([...text.split('')])
      stream(tokensOf(text, 40))
      // The whole text at once, then again from what the memo kept of it.
      const memo = createRenderMemo()
      renderAnswerBlocks(text, false, null, '', memo)
      expect(renderAnswerBlocks(text, false, null, '', memo).map(blockHtml).join('')).toBe(render(text))
    })

  it('splits a surrogate pair and a CR LF pair across tokens', () => {
    const text = 'a 😀\r\n\r\n😀 b\r\n\r\n```\r\nx\r\n```\r\n'
    stream(text.split(''))
    const cut = text.indexOf('\n')
    stream([text.slice(0, cut), text.slice(cut)])
  })

  it('follows a change of language, and of the text, with a fresh render', () => {
    const text = corpus['blocks of every kind'] + '\n\n' + corpus['a late COMPLEXITY retitles DETAILED'] + '```mermaid\n\n```'
    const memo = stream(tokensOf(text, 9), { step: (i) => setLocale(i % 50 < 25 ? 'en' : 'ru') })
    // Another answer, a shorter one, then one that shares only the first characters.
    for (const other of ['Another answer.\n\n- x', text.slice(0, 100), `${text.slice(0, 40)}changed\n\n${text}`])
      expect(renderAnswerBlocks(other, false, null, '', memo).map(blockHtml).join('')).toBe(render(other))
    stream(tokensOf(text, 13), { memo, start: 'Unrelated.\n\n' })
  })
})

describe('section markers', () => {
  // The pattern as a backtracking regular expression, with the same white space.
  const ws = '[\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]'
  const pattern = new RegExp(`^={2,}${ws}*([^]+?)${ws}*={2,}$`, 'u')

  it('matches the pattern on every line of up to 9 of "=", blank, tab and "a"', () => {
    const alphabet = ['=', ' ', '\t', 'a']
    let lines = ['']
    let mismatches = []
    for (let length = 0; length <= 9; length += 1) {
      for (const line of lines) {
        const expected = pattern.exec(line)?.[1] ?? null
        if (sectionMarkerName(line) !== expected) mismatches.push([line, expected])
      }
      lines = lines.flatMap((l) => alphabet.map((c) => l + c))
    }
    expect(mismatches.slice(0, 10)).toEqual([])
  })
})

describe('highlighter', () => {
  it.each([
    ['a function', 'def solve(n):', '<span class="tok-kw">def</span> <span class="tok-fn">solve</span>(n):'],
    ['two blanks after def', 'def  f', '<span class="tok-kw">def</span>  f'],
    ['a string, then a comment', "x = 'a' # b", 'x = <span class="tok-str">&#39;a&#39;</span> <span class="tok-com"># b</span>'],
    ['a lone apostrophe, then a comment', "it's # c", 'it&#39;s <span class="tok-com"># c</span>'],
    ['a lone apostrophe', "'", '&#39;'],
    ['keywords inside strings and comments stay plain', '"if" # for', '<span class="tok-str">&quot;if&quot;</span> <span class="tok-com"># for</span>'],
    ['whole words only', 'elifx import_ None', 'elifx import_ <span class="tok-kw">None</span>'],
    ['strings end with their line', '"a\nb"', '&quot;a\nb&quot;'],
    ['a typed entity', 'x = &#39;', 'x = &amp;<span class="tok-com">#39;</span>'],
    ['markup in code', 'a<b>&c', 'a&lt;b&gt;&amp;c'],
  ])('%s', (_, source, html) => {
    expect(highlightCode(source)).toBe(html)
  })

  it('shows each direction control as a mark that names it, in strings and comments too', () => {
    const controls = ['202A', '202B', '202C', '202D', '202E', '2066', '2067', '2068', '2069', '200E', '200F', '061C']
    const chars = controls.map((c) => String.fromCharCode(parseInt(c, 16))).join('')
    const marks = controls.map((c) => `<span class="bidi-mark">U+${c}</span>`).join('')
    expect(highlightCode(`x${chars}y`)).toBe(`x${marks}y`)
    expect(highlightCode(`'${chars}' # ${chars}`)).toBe(`<span class="tok-str">&#39;${marks}&#39;</span> <span class="tok-com"># ${marks}</span>`)
  })
})

// Every element and attribute of the output, as a browser parses it, is on the allow-list.
const allowed = new Set(['P', 'BR', 'STRONG', 'CODE', 'UL', 'OL', 'LI', 'DIV', 'SPAN', 'PRE', 'IMG'])

function violations(html) {
  const box = document.createElement('template')
  box.innerHTML = html
  const found = []
  const walk = (node) => {
    for (const el of node.children) {
      if (!allowed.has(el.tagName)) found.push(el.tagName)
      for (const attr of el.attributes) {
        const ok =
          attr.name === 'class' ||
          (attr.name === 'start' && el.tagName === 'OL') ||
          (attr.name === 'dir' && attr.value === 'auto' && (el.tagName === 'UL' || el.tagName === 'OL')) ||
          (attr.name === 'src' && el.tagName === 'IMG')
        if (!ok) found.push(`${el.tagName}[${attr.name}]`)
        if (attr.name === 'src' && !attr.value.startsWith('data:image/svg+xml;base64,')) found.push(`src ${attr.value}`)
      }
      walk(el)
    }
  }
  walk(box.content)
  return found
}

describe('hostile answers', () => {
  const src = svgDataUrl('<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>')
  it.each([
    ['raw markup and script', '<script>alert(1)</script>\n<img src=x onerror=alert(1)>\n<a href="javascript:alert(1)">x</a>'],
    ['links of javascript: and data:', '[x](javascript:alert(1)) [y](data:text/html,<script>alert(1)</script>)'],
    ['quotes and & in the language line', '```"><img src=x onerror=alert(1)>&amp;\ncode\n```'],
    ['an entity typed in code', "```\n&#39;><script>x</script>'\n```"],
    ['overlapping bold and backticks', '**a `b** c` **d\n\n- **x `y** z`\n- w'],
    ['a huge list number', `${'9'.repeat(400)}. x\n"><b>. y`],
    ['a diagram', '```mermaid\ngraph\n```'],
  ])('%s stays within the allow-list', (_, md) => {
    for (const streaming of [false, true]) {
      const html = render(md, streaming, () => ({ status: 'ok', src }))
      expect(violations(html)).toEqual([])
    }
  })

  it('keeps crossing bold and code within their block', () => {
    expect(render('**a `b** c`\n\nd')).toBe('<p><strong>a <code>b</code></strong><code> c</code></p><p>d</p>')
  })

  it('writes a huge list number exactly', () => {
    expect(render(`00${'9'.repeat(40)}. x`)).toBe(`<ol dir="auto" start="${'9'.repeat(40)}"><li>x</li></ol>`)
  })
})

// The renderer's work grows in step with its input, whatever the input: its work on 10 n is
// about ten times its work on n, where a quadratic step makes it a hundred times. The work is
// counted, not timed (tests/support/linear-worker.js), so the machine's load does not matter.
describe('linear work', () => {
  const repeatTo = (text, size) => text.repeat(Math.ceil(size / text.length)).slice(0, size)
  const deepList = (size) => {
    let text = ''
    for (let depth = 0; text.length < size; depth += 1) text += `${' '.repeat(depth)}- item ${depth}\n`
    return text
  }
  const inputs = {
    'one line of "="': (n) => `${'='.repeat(n)}x`,
    'lines of "=" and blanks': (n) => repeatTo(`== ${'='.repeat(60)} \t ==\n`, n),
    'unclosed ** and backticks': (n) => repeatTo('**a `b ', n),
    'a deeply nested list': deepList,
    'a code line of quotes and #': (n) => `\`\`\`\n${repeatTo(`"'#\\'"`, n)}\n\`\`\``,
    'runs of fences': (n) => repeatTo('``` ```mermaid\n', n),
    'digits, hashes and bullets': (n) => repeatTo(`${'9'.repeat(50)}. ${'#'.repeat(50)} - * + `, n),
    'blank lines and line ends': (n) => repeatTo(' \n\r\n\r \t\n\n', n),
    'a long answer': (n) => repeatTo('=== BRIEF ===\nA **token** and `code`.\n\n- a\n  - b\n1. c\n\n```py\ndef f(x): # c\n    return "s"\n```\n', n),
  }
  const n = 4000

  // The work counted on n and on 10 n; null when the worker had not finished after a wait
  // that linear work never needs.
  function countWork(name) {
    const workerData = { inputs: [inputs[name](n), inputs[name](10 * n)] }
    const worker = new Worker(fileURLToPath(new NodeURL('../support/linear-worker.js', import.meta.url)), { workerData })
    return new Promise((resolve, reject) => {
      const giveUp = setTimeout(() => worker.terminate().then(() => resolve(null)), 15_000)
      worker.once('message', (counts) => {
        clearTimeout(giveUp)
        worker.terminate().then(() => resolve(counts))
      })
      worker.once('error', (e) => {
        clearTimeout(giveUp)
        reject(e)
      })
    })
  }

  it.each(Object.keys(inputs))('%s', async (name) => {
    const counts = await countWork(name)
    expect(counts, 'the render did not finish').not.toBeNull()
    const [small, large] = counts
    expect(small).toBeGreaterThan(n)
    expect(large / small).toBeLessThan(12)
  })
})
