# The working object of an analysis: the mask decided once, the table built
# once and shared, and the same answers as from the image itself.

test_that("an analysis input decides the mask once and builds its table once", {
  img <- sorvane_image(array(c(rep(0, 40), seq(1, 3, length.out = 40)), c(4, 5, 4)),
                       voxel_size = c(1, 1, 2))
  img[5] <- NA
  inside <- array(TRUE, dim(img))
  inside[1:2] <- FALSE
  input <- Sorvane:::analysis_input(img, inside)
  expect_identical(input$inside, inside)
  expect_identical(input$present, inside & !is.na(unclass(img)))
  expect_equal(input$voxel_size, c(1, 1, 2))
  table <- Sorvane:::input_table(input)
  expect_identical(table, voxel_table(img, mask = input$present))
  # The second use finds the table already built.
  expect_identical(Sorvane:::input_table(input), table)
  expect_true(exists("table", envir = input$cache, inherits = FALSE))
  expect_identical(Sorvane:::analysis_input(input), input)
  expect_output(print(input), "4 x 5 x 4 voxels .* 78 in the mask, 77 with a value")
})

test_that("an analysis input refuses a second mask, other grids and nothing to analyse", {
  img <- sorvane_image(array(seq_len(60), c(3, 4, 5)))
  input <- Sorvane:::analysis_input(img, array(TRUE, dim(img)))
  cases <- list(
    list(run = function() Sorvane:::analysis_input(input, array(TRUE, dim(img))),
         error = "mask must be NULL when image is an analysis input", class = "sorvane_argument_error"),
    list(run = function() Sorvane:::with_image(input, array(0, c(3, 4, 4))),
         error = "grid of 3 x 4 x 4 voxels, the analysis one of 3 x 4 x 5",
         class = "sorvane_argument_error"),
    list(run = function() Sorvane:::analysis_input(img, array(FALSE, dim(img))),
         error = "nothing to analyse", class = "sorvane_data_error"),
    list(run = function() Sorvane:::with_image(input, array(7, dim(img))),
         error = "constant", class = "sorvane_data_error"))
  for (case in cases) expect_error(case$run(), case$error, class = case$class)
})

test_that("a filtered copy keeps the mask and finds its voxels with a value again", {
  values <- array(as.double(seq_len(60)), c(3, 4, 5))
  img <- sorvane_image(values)
  inside <- array(TRUE, dim(img))
  inside[, , 5] <- FALSE
  input <- Sorvane:::analysis_input(img, inside)
  Sorvane:::input_table(input)
  filtered <- img
  filtered[1:3] <- NA
  copy <- Sorvane:::with_image(input, filtered)
  expect_identical(copy$inside, inside)
  expect_identical(copy$present, inside & !is.na(unclass(filtered)))
  expect_identical(Sorvane:::input_table(copy)$values, as.double(values[copy$present]))
  # The first input's table is its own.
  expect_identical(Sorvane:::input_table(input)$values, as.double(values[inside]))
})

test_that("every form of one mask gives the same input, a plain logical array as it stands", {
  img <- sorvane_image(array(seq(0, 5, length.out = 60), c(3, 4, 5)), voxel_size = c(1, 1, 2))
  img[7] <- NA
  inside <- array(seq_len(60) %% 3 != 0, c(3, 4, 5))
  named <- inside
  dimnames(named) <- list(letters[1:3], NULL, NULL)
  with_attribute <- structure(inside, note = "kept by the user")
  forms <- list(plain = inside, named = named, with_attribute = with_attribute,
                image = sorvane_image(inside, voxel_size = c(1, 1, 2)),
                integers = array(as.integer(inside), dim(inside)),
                doubles = array(as.double(inside), dim(inside)))
  reference <- Sorvane:::analysis_input(img, inside)
  for (name in names(forms)) {
    input <- Sorvane:::analysis_input(img, forms[[name]])
    # a plain logical array of the grid, whatever the mask's own attributes
    expect_identical(attributes(input$inside), list(dim = dim(img)), label = name)
    expect_identical(input$inside, inside, label = name)
    expect_identical(input$present, inside & !is.na(unclass(img)), label = name)
    expect_identical(Sorvane:::input_table(input), Sorvane:::input_table(reference), label = name)
  }
  # the user's own array is left as it was
  expect_identical(attr(with_attribute, "note"), "kept by the user")
  expect_identical(dimnames(named)[[1]], letters[1:3])
  # the positions of the table are the voxels' grid positions, as arrayInd gives them
  table <- Sorvane:::input_table(reference)
  expected <- arrayInd(which(reference$present), dim(img)) - 1L
  expect_identical(unname(table$coords), expected)
  expect_identical(table$values, as.double(unclass(img)[reference$present]))
})
