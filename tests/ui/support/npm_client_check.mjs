// Whether the official openai npm client is installed in tests/ui/node_modules. The tests that
// drive a proxy with it need it; without it they would fail with nothing but node's own error,
// as if they had failed by chance.
try {
  await import('openai');
} catch (error) {
  process.stderr.write(
    'tests/ui/node_modules has no openai client: run `npm ci` in tests/ui ' +
      '(scripts/run-tests.sh does)\n' + String(error?.message ?? error) + '\n',
  );
  process.exit(1);
}
