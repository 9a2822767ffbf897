// The make-run test's probe, in the overlay's page: signs in with the stand-in's demo
// account, listens until the relay is connected (its first level) and the first final line of
// the transcript has come, stops and quits.
(() => {
  const kw = window.__KW__;
  if (!kw || kw.windowLabel !== 'overlay') return;
  const { report } = window.__kwProbe();
  window.addEventListener('load', async () => {
    try {
      const signedIn = await kw.invoke('login', { email: 'demo@kestrowl.test', password: 'kestrowl-demo' });
      await report(`login ${JSON.stringify(signedIn)}`);
      const connected = new Promise((resolve) => kw.event.listen('level', resolve));
      const heard = new Promise((resolve) =>
        kw.event.listen('transcript', ({ payload }) => payload.finalTail && resolve(payload.finalTail)),
      );
      await kw.invoke('start_session', { takeover: false });
      await connected;
      await report('listening');
      await report(`heard ${await heard}`);
      await kw.invoke('stop_session');
    } catch (e) {
      await report(`failed: ${e}`);
    }
    await kw.invoke('quit_app');
  });
})();
