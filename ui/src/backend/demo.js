// Demo content of the preview backend.

export const demoQuestion =
  'Could you explain how you would design a rate limiter for a public API and what trade-offs you would consider'

export const demoHeard = 'How would you design a rate limiter for a public API?'

export const demoAnswer = `A **token bucket** per client is the usual choice: it allows short bursts while holding the average rate.

\`\`\`python
class TokenBucket:
    def __init__(self, rate, capacity):
        self.rate, self.capacity = rate, capacity
        self.tokens, self.stamp = capacity, time.monotonic()

    def allow(self):
        now = time.monotonic()
        self.tokens = min(self.capacity, self.tokens + (now - self.stamp) * self.rate)
        self.stamp = now
        if self.tokens >= 1:
            self.tokens -= 1
            return True
        return False
\`\`\`

Across several servers the counters live in a shared store, and each check is one atomic update there.

\`\`\`mermaid
flowchart LR
  client --> gateway
  gateway --> store
\`\`\`

The trade-off is accuracy against latency: a local cache of the counters is faster but lets a client slightly exceed its limit.
`

export function demoExplanation(fragment) {
  return `**${fragment}** — это часть ответа, которую стоит разобрать подробнее. Здесь она означает приём, который ограничивает частоту запросов и при этом допускает короткие всплески нагрузки.`
}

export const demoDirections = [
  ['frontend', 'Frontend'],
  ['backend', 'Backend'],
  ['fullstack', 'Fullstack'],
  ['mobile', 'Mobile'],
  ['devops', 'DevOps'],
  ['cloud', 'Cloud'],
  ['data-ml', 'Data / ML'],
  ['data-analyst', 'Data analyst'],
  ['qa', 'QA'],
  ['gamedev', 'Gamedev'],
  ['embedded', 'Embedded'],
  ['systems', 'Systems'],
  ['dba', 'DBA'],
  ['security', 'Security'],
  ['blockchain', 'Blockchain'],
  ['onec', '1C'],
  ['algorithms', 'Algorithms'],
  ['system-design', 'System design'],
  ['networks', 'Networks'],
  ['systems-analyst', 'Systems analyst'],
  ['business-analyst', 'Business analyst'],
].map(([key, name]) => ({ key, name }))

// An image cannot see the page's variables: the colours come from the theme the diagram is
// drawn in ("default" for the light theme, "dark" otherwise), as the service's do.
const diagramColours = {
  dark: { text: '#e5e5e5', line: '#9c9c9c', box: '#2a2a2a', accent: '#3e80f6' },
  default: { text: '#262626', line: '#6b6b6b', box: '#ffffff', accent: '#007aff' },
}

export function demoDiagramSvg(theme) {
  const c = diagramColours[theme] ?? diagramColours.dark
  const box = (x, y, label) =>
    `<rect x="${x}" y="${y}" width="90" height="40" rx="6" fill="${c.box}"/><text x="${x + 45}" y="${y + 25}" text-anchor="middle" stroke="none">${label}</text>`
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 420 200" width="420" height="200">
<g font-family="sans-serif" font-size="13" fill="${c.text}" stroke="${c.line}">
${box(20, 80, 'writer')}${box(165, 80, 'bus')}${box(310, 30, 'region A')}${box(310, 130, 'region B')}
<path d="M110 100 H165" stroke="${c.accent}" fill="none"/><path d="M157 95 L165 100 L157 105" stroke="${c.accent}" fill="none"/>
<path d="M255 95 L310 50 M255 105 L310 150" fill="none"/>
</g></svg>`
}

const escapeXml = (s) => s.replace(/[<>&"]/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;' })[c])

// A drawn picture with a caption, as an image data URL.
export function drawnImage(width, height, caption) {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}"><rect width="100%" height="100%" fill="#2b3a4a"/><rect x="4%" y="6%" width="92%" height="10%" rx="4" fill="#41576d"/><rect x="4%" y="22%" width="60%" height="70%" rx="4" fill="#34485c"/><text x="50%" y="58%" text-anchor="middle" font-family="sans-serif" font-size="${Math.round(height / 10)}" fill="#e5e5e5">${escapeXml(caption)}</text></svg>`
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`
}

// Pieces of a streamed text: cut after every white-space character, then two tokens a piece.
export function streamPieces(text) {
  const tokens = text.split(/(?<=\s)/u)
  const pieces = []
  for (let i = 0; i < tokens.length; i += 2) pieces.push(tokens.slice(i, i + 2).join(''))
  return pieces
}
