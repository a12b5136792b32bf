"""A plain reference of the fit, loop for loop as the program specifies it (sums from 0 in
increasing index order, reciprocals where it forms them), for small sets."""

import math

NORMALISER = 2.506628
EPSILON = 1e-6


def density(row, mean, variance):
    d2 = 0.0
    for x, m in zip(row, mean):
        d2 += (x - m) * (x - m)
    return math.exp(-(d2 / (2.0 * variance))) / (variance * NORMALISER)


def fit(rows, k):
    """Returns (means, variances, weights, iterations) for rows all of which take part."""
    n, d = len(rows), len(rows[0])
    means = [list(rows[c]) for c in range(k)]
    reciprocal = 1.0 / n
    overall = []
    for i in range(d):
        s = 0.0
        for j in range(n):
            s += rows[j][i]
        overall.append(s * reciprocal)
    spread = 0.0
    for j in range(n):
        for i in range(d):
            spread += (rows[j][i] - overall[i]) * (rows[j][i] - overall[i])
    variances = [spread / n] * k
    weights = [1.0 / k] * k
    iterations = 0
    while True:
        iterations += 1
        resp = []
        for j in range(n):
            dens = [density(rows[j], means[c], variances[c]) for c in range(k)]
            s = 0.0
            for c in range(k):
                s += weights[c] * dens[c]
            r = 1.0 / s
            resp.append([(dens[c] * weights[c]) * r for c in range(k)])
        new_means = []
        for c in range(k):
            b = 0.0
            for j in range(n):
                b += resp[j][c]
            row = []
            for i in range(d):
                a = 0.0
                for j in range(n):
                    a += resp[j][c] * rows[j][i]
                row.append(a / b)
            new_means.append(row)
        for c in range(k):
            a = 0.0
            b = 0.0
            for j in range(n):
                for i in range(d):
                    diff = rows[j][i] - new_means[c][i]
                    a += diff * resp[j][c] * diff
                b += resp[j][c]
            variances[c] = a / b
        total = 0.0
        for j in range(n):
            for c in range(k):
                total += resp[j][c]
        rt = 1.0 / total
        for c in range(k):
            s = 0.0
            for j in range(n):
                s += resp[j][c]
            weights[c] = rt * s
        change = 0.0
        for c in range(k):
            for i in range(d):
                change += abs(means[c][i] - new_means[c][i])
        if change < EPSILON:
            return means, variances, weights, iterations, change
        means = new_means
