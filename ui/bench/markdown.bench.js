// Render time of the answer renderer beside markdown-it on the same inputs: realistic answers
// of growing size, pathological inputs of 1 MB, and a streamed answer rendered as it arrives.
import MarkdownIt from 'markdown-it'
import { bench, describe } from 'vitest'
import { renderAnswerMarkdown } from '../src/markdown/index.js'

const markdownIt = new MarkdownIt()
const KB = 1024
const MB = 1024 * KB

const chunk = `=== BRIEF ===
A **token bucket** per client is the usual choice: it allows short bursts while holding the
average rate. The \`rate\` and the \`capacity\` are the two knobs.

- refill at a fixed rate
  - bursts up to the capacity
- reject when the bucket is empty

1. read the counter
2. refill by the elapsed time
3. take one token

\`\`\`python
class TokenBucket:
    def allow(self, now):
        # refill, then take one token
        self.tokens = min(self.capacity, self.tokens + (now - self.stamp) * self.rate)
        if self.tokens >= 1:
            self.tokens -= 1
            return "ok"
        return 'throttled'
\`\`\`

===COMPLEXITY===
O(1) time and memory per client; the shared store adds one round trip.

`

const repeatTo = (text, size) => text.repeat(Math.ceil(size / text.length)).slice(0, size)
const linesTo = (line, size) => repeatTo(`${line}\n`, size)

const realistic = {
  '64 KB answer': repeatTo(chunk, 64 * KB),
  '256 KB answer': repeatTo(chunk, 256 * KB),
  '1 MB answer': repeatTo(chunk, MB),
}

function deepList(size) {
  let text = ''
  for (let depth = 0; text.length < size; depth += 1) text += `${' '.repeat(depth)}- item ${depth}\n`
  return text
}

const pathological = {
  'long "=" lines': linesTo(`${'='.repeat(4000)}x`, MB),
  'unclosed ** and backticks': linesTo('**a `b '.repeat(500), MB),
  'a list ~1,400 levels deep': deepList(MB),
  'a code line of quotes and #': `\`\`\`\n${repeatTo(`"'#\\'"`, MB)}\n\`\`\``,
  'no line feeds': repeatTo('word **bold** `code` ', MB),
}

const options = { time: 600, iterations: 3, warmupIterations: 1 }

for (const [name, text] of Object.entries({ ...realistic, ...pathological })) {
  describe(name, () => {
    bench('renderAnswerMarkdown', () => {
      renderAnswerMarkdown(text, false)
    }, options)
    bench('markdown-it', () => {
      markdownIt.render(text)
    }, options)
  })
}

// A 20 KB answer in 5-byte tokens. The card renders at most once per display frame; at the
// service's pace of about three tokens per 16 ms frame, that is every third token.
const streamed = repeatTo(chunk, 20 * KB)
const tokens = streamed.match(/[^]{1,5}/g)
const tokensPerFrame = 3

function renderEvery(step, render) {
  let text = ''
  tokens.forEach((token, i) => {
    text += token
    if ((i + 1) % step === 0 || i === tokens.length - 1) render(text, i < tokens.length - 1)
  })
}

describe('20 KB answer streamed in 5-byte tokens', () => {
  bench('renderAnswerMarkdown per token', () => renderEvery(1, renderAnswerMarkdown), options)
  bench('renderAnswerMarkdown per frame', () => renderEvery(tokensPerFrame, renderAnswerMarkdown), options)
  bench('renderAnswerMarkdown once at the end', () => renderAnswerMarkdown(streamed, false), options)
  bench('markdown-it per token', () => renderEvery(1, (t) => markdownIt.render(t)), options)
  bench('markdown-it per frame', () => renderEvery(tokensPerFrame, (t) => markdownIt.render(t)), options)
  bench('markdown-it once at the end', () => markdownIt.render(streamed), options)
})
