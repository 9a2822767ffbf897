// Put before every page probe (harness.sh's page_script, the desktop benchmarks): what the
// probes share. window.__kwProbe({ labelled, every }) gives, in a page of the program:
// - report(msg): the line "probe: <msg>" in the program's log, "probe: <window>: <msg>" when
//   `labelled`;
// - pause(ms), and until(test, ms = 60000): the first truthy value of test(), tried every
//   `every` ms (100 unless told), or null once ms have passed;
// - centre(el): "<x> <y>", the middle of an element in its window; text(el): its words, one
//   space apart ('' without an element);
// - reportSignInFields(settle, ms): once the sign-in form shows (within ms) and settle() has
//   resolved, reports where its fields lie ("email at", "password at") for the test to click
//   and type into them; the email field, or null (reported) without a form;
// - submitSignIn(email, password): the sign-in form filled, as a person's typing reaches the
//   page, and sent (awaited: after the updates the page queued as it took the form);
//   signInByForm(): signs in through the form (ann@example.com) unless a stored session
//   already has, and gives the toolbar, or null (reported).
window.__kwProbe = ({ labelled = false, every = 100 } = {}) => {
  const kw = window.__KW__;
  const prefix = labelled ? `probe: ${kw.windowLabel}: ` : 'probe: ';
  const report = (msg) => kw.invoke('debug_log', { msg: prefix + msg });
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (test, ms = 60000) => {
    for (const end = Date.now() + ms; Date.now() < end; await pause(every)) {
      const found = test();
      if (found) return found;
    }
    return null;
  };
  const centre = (el) => {
    const r = el.getBoundingClientRect();
    return `${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`;
  };
  const text = (el) => (el ? el.textContent.trim().replace(/\s+/g, ' ') : '');

  const reportSignInFields = async (settle, ms) => {
    const email = await until(() => document.querySelector('.login input[type=email]'), ms);
    if (!email) {
      await report('no sign-in form');
      return null;
    }
    await settle();
    await report(`email at ${centre(email)}`);
    await report(`password at ${centre(document.querySelector('.login input[type=password]'))}`);
    return email;
  };

  const fill = (selector, value) => {
    const input = document.querySelector(selector);
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const submitSignIn = async (email, password) => {
    fill('.login input[type=email]', email);
    fill('.login input[type=password]', password);
    document.querySelector('.login__form').requestSubmit();
  };
  const signInByForm = async () => {
    const first = await until(() => document.querySelector('.pill, .login input[type=email]'));
    if (!first) {
      await report('neither the sign-in form nor the toolbar');
      return null;
    }
    if (first.matches('input')) await submitSignIn('ann@example.com', 'secret');
    const pill = await until(() => document.querySelector('.pill'));
    if (!pill) await report('no toolbar');
    return pill;
  };

  return { report, pause, until, centre, text, reportSignInFields, submitSignIn, signInByForm };
};
