"""Checks a master register against the run folders it was made from, from the outside.

Usage: consolidate_oracle.py OUTPUT_FOLDER RUN_FOLDER...

Folds the receipts' sources by digest itself and compares the result with "master-register.json"
(parsed with duplicate keys refused and its key order checked); reads every per-source record file
of a folded source's first location itself and compares each record with its row in the merged
CSV (read with the csv module) and in the merged JSON. Prints one line per problem, then
"checked N rows".
"""
import csv
import glob
import json
import os
import sys

problems = []


def problem(text):
    problems.append(text)


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError('duplicate key in %r' % keys)
    return dict(pairs)


def load_strict(path):
    with open(path, encoding='utf-8') as f:
        return json.load(f, object_pairs_hook=no_duplicates)


class Members(list):
    """An object as the list of its members, duplicates kept."""

    def first(self, key):
        for k, v in self:
            if k == key:
                return v
        return None


def load_pairs(path):
    with open(path, encoding='utf-8') as f:
        return json.load(f, object_pairs_hook=Members)


def keys_are(what, obj, keys):
    if list(obj.keys()) != keys:
        problem('%s: keys %r, expected %r' % (what, list(obj.keys()), keys))


def guarded(text):
    # The merged CSV guards formula cells like the per-source CSV does.
    return "'" + text if text[:1] in ('=', '+', '-', '@', '\t', '\r') else text


out, runs = sys.argv[1], sys.argv[2:]

# Fold the receipts.
sources, by_digest, total = [], {}, 0
for run, folder in enumerate(runs):
    receipt = load_pairs(os.path.join(folder, 'recovery-receipt.json'))
    for element in receipt.first('sources'):
        total += 1
        element = element if isinstance(element, Members) else Members()
        path = element.first('source_path')
        path = path if isinstance(path, str) else ''
        digest = element.first('source_sha256')
        digest = digest if isinstance(digest, str) and digest else None
        if digest is not None and digest in by_digest:
            sources[by_digest[digest]]['provenance'].append({'run': run, 'source_path': path})
            continue
        record_file = None
        outputs = element.first('outputs')
        for output in outputs if isinstance(outputs, list) else []:
            p = output.first('path') if isinstance(output, Members) else None
            if isinstance(p, str) and p.lower().endswith('.json'):
                record_file = p
                break
        disposition = element.first('disposition')
        if digest is not None:
            by_digest[digest] = len(sources)
        sources.append({'sha256': digest, 'disposition': disposition if isinstance(disposition, str) else '',
                        'provenance': [{'run': run, 'source_path': path}], 'record_file': record_file,
                        'run': run})

register = load_strict(os.path.join(out, 'master-register.json'))
keys_are('register', register,
         ['report', 'runs', 'summary', 'sources', 'templates_detail', 'records_not_taken', 'statement'])
keys_are('summary', register['summary'],
         ['total_sources', 'unique_sources', 'duplicate_sources', 'templates', 'orphans', 'records_not_taken'])
if register['runs'] != runs:
    problem('runs %r, expected %r' % (register['runs'], runs))
summary = register['summary']
for key, want in (('total_sources', total), ('unique_sources', len(sources)),
                  ('duplicate_sources', total - len(sources)), ('templates', len(register['templates_detail']))):
    if summary[key] != want:
        problem('summary %s: %r, expected %r' % (key, summary[key], want))
if len(register['sources']) != len(sources):
    problem('%d sources, expected %d' % (len(register['sources']), len(sources)))
for got, want in zip(register['sources'], sources):
    keys_are('source', got, ['sha256', 'disposition', 'location_count', 'provenance'])
    expected = {'sha256': want['sha256'], 'disposition': want['disposition'],
                'location_count': len(want['provenance']), 'provenance': want['provenance']}
    if got != expected:
        problem('source %r, expected %r' % (got, expected))

# The merged files, by solution name.
merged = {}
for json_path in glob.glob(os.path.join(glob.escape(out), '*-merged.json')):
    doc = load_strict(json_path)
    keys_are(json_path, doc, ['report', 'solution_name', 'has_template_source', 'orphan', 'columns', 'row_count',
                              'rows'])
    with open(json_path[:-len('.json')] + '.csv', encoding='utf-8', newline='') as f:
        table = list(csv.reader(f))
    merged[doc['solution_name']] = (doc, table)
details = {t['solution_name']: t for t in register['templates_detail']}
if sorted(details) != sorted(merged):
    problem('templates %r, merged files %r' % (sorted(details), sorted(merged)))

# The rows each template should hold, from the record files.
expected_rows = {name: [] for name in merged}
for source in sources:
    if source['record_file'] is None:
        continue
    try:
        document = load_pairs(os.path.join(runs[source['run']], source['record_file']))
    except (OSError, ValueError):
        continue
    records = document.first('records') if isinstance(document, Members) else None
    if not isinstance(records, list):
        continue
    name = document.first('solution_name')
    name = name if isinstance(name, str) and name else '(no solution name recovered)'
    for record in records:
        if not isinstance(record, Members):
            continue
        values = {}
        for key, value in record:
            if isinstance(value, str):
                values[key] = value
            elif isinstance(value, Members):
                attachment = value.first('attachment')
                if isinstance(attachment, Members) and len(attachment) > 0 and isinstance(
                        attachment.first('file_name'), str):
                    values[key] = attachment.first('file_name')
        expected_rows.setdefault(name, []).append((source['provenance'][0]['source_path'], source['run'], values))

rows_checked = 0
for name, (doc, table) in merged.items():
    columns = [c['path'] for c in doc['columns']]
    for c in doc['columns']:
        keys_are('column', c, ['path', 'name', 'type'])
    if table[0] != ['_source_file', '_source_run'] + [guarded(c) for c in columns]:
        problem('%s: CSV header %r' % (name, table[0]))
    want = expected_rows.get(name, [])
    if doc['row_count'] != len(want) or len(table) - 1 != len(want) or len(doc['rows']) != len(want):
        problem('%s: %d rows in the JSON, %d in the CSV, expected %d' % (name, len(doc['rows']), len(table) - 1,
                                                                        len(want)))
    if details.get(name, {}).get('row_count') != len(want) or details.get(name, {}).get('column_count') != len(
            columns):
        problem('%s: register counts %r' % (name, details.get(name)))
    for key in {k for _, _, values in want for k in values}:
        if key not in columns:
            problem('%s: record key %r has no column' % (name, key))
    for (source_file, run, values), line, row in zip(want, table[1:], doc['rows']):
        cells = [guarded(source_file), str(run)] + [guarded(values.get(c, '')) for c in columns]
        if line != cells:
            problem('%s: CSV row %r, expected %r' % (name, line, cells))
        keys_are('row', row, ['_source_file', '_source_run', 'fields'])
        fields = {c: values[c] for c in columns if c in values}
        if row != {'_source_file': source_file, '_source_run': run, 'fields': fields} or list(
                row['fields']) != list(fields):
            problem('%s: JSON row %r, expected %r' % (name, row, fields))
        rows_checked += 1

for p in problems:
    print(p)
print('checked %d rows' % rows_checked)
